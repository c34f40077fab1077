# Literals: numbers at their edges, escapes, surrogates, bytes.
ints = [0, 00, 0_0, 18446744073709551615, 18446744073709551616, 0xFFFF_FFFF_FFFF_FFFF,
        0x1_0000_0000_0000_0000, 0o777, 0b1010, 1_000_000, 123456789012345678901234567890]
floats = [0.0, 1.5, .5, 5., 1e10, 1e16, 1e15, 1e-5, 1e-4, 1e309, 1e-400, 2.5e-324,
          1.7976931348623157e308, 0.1, 1_000.000_1, 123456789.123456789e-30]
complexes = [1j, 1.5J, 0j, 1e16j, 1e400j, 2.5e-324j]
strings = ["a\tb\nc\rd\\e\'f\"g", 'single', "\x00\x1f\x7f\x80\xff", "\u0100\uffff\U0001F600",
           "\777", "\q\{", "\N{BULLET}\N{latin capital letter a}\N{LF}",
           "\ud800", "\ud83d\ude00", "\udfff x", 'it\'s', "say \"hi\"", "both ' and \"",
           """triple
with newline""", r"\raw\n", R'\x', "line\
continuation", "\u00a0\u2028\u200b\ue000"]
bytes_ = [b"", b"\x00\xff", b"'", b'"', b"'\"", rb"\q", b"\777", b"tab\there", B"up"]
others = [None, True, False, ..., "ｆｕｌｌ", ﬁ, ℌ]
