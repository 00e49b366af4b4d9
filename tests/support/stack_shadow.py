"""Greenlet switches made harmless to AddressSanitizer. Imports nothing from the tests: a child
process runs this file by its path."""

import ctypes
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

import greenlet  # type: ignore[import-untyped]

# The most of a stack cleared from its top: what AddressSanitizer itself clears at most before a
# longjmp (an unlimited stack size would otherwise make every switch clear gigabytes of shadow).
STACK_CLEARED_AT_MOST = 64 << 20


def _this_thread_stack() -> tuple[int, int]:
    """The lowest address and the size of the calling thread's C stack (its top part at most)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.pthread_self.restype = ctypes.c_ulong
    attributes = ctypes.create_string_buffer(128)  # a pthread_attr_t is 56 bytes on x86-64
    if libc.pthread_getattr_np(ctypes.c_ulong(libc.pthread_self()), attributes) != 0:
        raise OSError("pthread_getattr_np failed")
    low, size = ctypes.c_void_p(), ctypes.c_size_t()
    try:
        if libc.pthread_attr_getstack(attributes, ctypes.byref(low), ctypes.byref(size)) != 0:
            raise OSError("pthread_attr_getstack failed")
    finally:
        libc.pthread_attr_destroy(attributes)
    assert low.value is not None
    cleared = min(size.value, STACK_CLEARED_AT_MOST)
    return low.value + size.value - cleared, cleared


def clear_stack_shadow_on_every_switch() -> Callable[[], None]:
    """Under AddressSanitizer, makes greenlet switches on this thread harmless to it; elsewhere does
    nothing. Answers the function that puts the previous state back.

    greenlet moves C frames by copying stacks, so after a switch the shadow of the stack still
    describes the frames of the greenlet that left: their red zones would be reported as overflows
    of the frames that now live there. After every switch the thread's whole stack is marked
    addressable, as AddressSanitizer itself does before a longjmp or a C++ throw: frames alive across
    a switch lose their red zones; frames entered afterwards, heap and globals keep every check. (The
    copies themselves read and write red zones: scripts/asan-suppressions.txt names greenlet's
    copying functions.)"""
    unpoison = getattr(ctypes.CDLL(None), "__asan_unpoison_memory_region", None)
    if unpoison is None:
        return lambda: None
    unpoison.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    unpoison.restype = None
    low, size = _this_thread_stack()
    previous = None

    def trace(event: str, args: Any) -> None:
        unpoison(low, size)
        if previous is not None:
            previous(event, args)

    previous = greenlet.settrace(trace)
    return lambda: greenlet.settrace(previous)


@contextmanager
def stack_shadow_cleared_on_every_switch() -> Iterator[None]:
    """`clear_stack_shadow_on_every_switch` for the length of the block."""
    restore = clear_stack_shadow_on_every_switch()
    try:
        yield
    finally:
        restore()
