# "lazy" does not apply to a future statement: CPython refuses the file.
lazy from __future__ import annotations
