"""The ``tarvik`` commands: one module per command, and what they share in ``common``."""
