# Annotation scopes inside class bodies see the class namespace through __classdict__.
class A:
    T = int

    def m[U](self, x: T) -> U:
        return x

    type Alias = T


def outer():
    T = str

    class B:
        T = int

        def m[U: T](self):
            return T

    return B
