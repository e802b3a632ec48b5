"""Text from data, made safe to print on a terminal.

Ids, titles and names come from files and tables anyone may have written.
Printed raw, a control character in them reaches the terminal: an escape
sequence can clear the screen, set the window title or hide what follows,
and a bidirectional override can make text read other than it is.
"""

from __future__ import annotations

import unicodedata

__all__ = ["printable"]

# Control and format characters, surrogates, line and paragraph separators.
_UNSAFE = frozenset({"Cc", "Cf", "Cs", "Zl", "Zp"})


def printable(value: object) -> str:
    """``str(value)`` with every control character written as an escape (``\\x1b``)."""
    text = str(value)
    if text.isprintable():
        return text
    return "".join(
        char.encode("unicode_escape", "backslashreplace").decode("ascii")
        if unicodedata.category(char) in _UNSAFE
        else char
        for char in text
    )
