"""Helpers shared by the tests, the fuzz tests and the benches: import from here, not from a sibling test."""
