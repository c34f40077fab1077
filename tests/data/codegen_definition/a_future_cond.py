from __future__ import annotations
if cond:
    x: int
class C:
    if cond:
        y: int
