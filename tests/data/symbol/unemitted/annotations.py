if 0:
    x: int = 1
    y: List[int]
    a.b: str
    c[0:1, 2]: int
    (p): float
