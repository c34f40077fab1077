# The __class__ cell and zero-argument super().
class Base:
    def m(self):
        return 1


class Derived(Base):
    def m(self):
        return super().m()

    def explicit(self):
        return __class__

    def in_lambda(self):
        return lambda: super().m()

    def in_genexp(self):
        return (super().m() for _ in range(1))

    def in_listcomp(self):
        return [super().m() for _ in range(1)]

    def shadow(self):
        super = 1
        return super

    @staticmethod
    def static():
        return super

    class Nested:
        def m(self):
            return super().m()


class NoMethodsUseIt:
    x = 1

    def m(self):
        return self.x


def factory():
    class Local:
        def m(self):
            return __class__

    return Local


class ClassLevelSuper:
    s = super
