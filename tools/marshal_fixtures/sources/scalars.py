# Integers at the edges of the shared small integers, the 32-bit form and the digit form;
# floats and complex numbers with signed zeros, infinities and NaNs; bytes and strings of
# every marshal type. Each constant is used in two functions so that shared objects show
# as back-references.
def small_ints():
    return (0, 1, 255, 256, 257, 1023, 1024, 1025, -1, -5, -6, -7)


def small_ints_again():
    return [0, 256, 257, 1024, 1025, -5, -6]


def wide_ints():
    return (2147483647, 2147483648, -2147483648, -2147483649, 9223372036854775807,
            9223372036854775808, -9223372036854775808, -9223372036854775809,
            18446744073709551615, 18446744073709551616,
            123456789012345678901234567890123456789012345678901234567890,
            -123456789012345678901234567890123456789012345678901234567890)


def wide_ints_again():
    return [2147483648, -9223372036854775809, 123456789012345678901234567890123456789012345678901234567890]


def floats():
    return (0.0, -0.0, 1.5, -1.5, 1e309, -1e309, 1e309 - 1e309, 2.5e-310, 0.1)


def floats_again():
    return [0.0, -0.0, 1e309, 0.1]


def complexes():
    return (1j, -1j, 0j, -0j, 1 + 2j, 1e309j, 1e309j - 1e309j)


def complexes_again():
    return [1j, 0j, 1 + 2j]


def byte_strings():
    return (b"", b"a", b"\xff", b"ab", b"\x00" * 3, b"x" * 300)


def byte_strings_again():
    return [b"", b"a", b"ab"]


def texts():
    return ("", "a", "?", "\xe9", "\u20ac", "ab", "a b", "caf\xe9", "x" * 255, "y" * 256, "a b" * 100,
            "\u20ac" * 100, "name_like_123", "Not-A-Name")


def texts_again():
    return ["", "a", "?", "\xe9", "ab", "a b", "x" * 255, "name_like_123", "Not-A-Name"]


def singletons():
    return (None, True, False, ..., None, True)
