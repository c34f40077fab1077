SNIPPETS = [
    ("annotated", "def f(a: int, *b: str, c: 'x' = 1) -> None:\n    pass\n"),
    ("generator", "def g(a):\n    def h(): return a\n    yield h\n"),
    ("class_simple", "class C(B, k=1):\n    '''Doc.'''\n    x: int = 1\n    def m(self):\n        self.y = 1\n        return __class__\n"),
]
