class C:
    def m(self):
        self.z = 1
        self.a = 2
        self.a = 3
        self.__p = 4
        self.b += 1
        self.c: int
        self.d: int = 5
        (self.e, self.f) = (1, 2)
        [self.g, *self.h] = x
        for self.i in y: pass
        with q as self.j: pass
        def inner():
            self.k = 1
        class N:
            def n(s):
                self.l = 1
            self.m2 = 2
        self.o = lambda: 0
        del self.dd
        self.n.x = 1
        self[0] = 1
        x.y = 1
        import os as self_os
    self.notme = 1
class D:
    def m(this):
        this.x = 1
