#!/usr/bin/env python3
"""Generates engine/http2/hpack_huffman_table.inc from the HPACK Huffman code (RFC 7541 Appendix B).

Run by hand after changing this script; the output is checked in:

    python3 tools/gen_huffman.py > engine/http2/hpack_huffman_table.inc

The code table below is the appendix as printed (symbol, code as bits, code as hex, length). The
script checks that the bit and hex columns agree, that the code is complete and canonical, and
then derives:

  kHuffCode / kHuffLen   the code of each symbol (right-aligned) and its length, EOS included;
  kHuffFast              a 2^12-entry table indexed by the next 12 input bits: the one or two
                         symbols whose codes fit entirely in those bits, or a marker that the
                         next code is longer than 12 bits or a control byte's (those are
                         counted on the long path);
  kHuffLimit / kHuffBase / kHuffLongSyms
                         the canonical-code tables used for the codes the fast table leaves.
"""

import re
import sys

APPENDIX_B = r"""
    (  0)  |11111111|11000                             1ff8  [13]
    (  1)  |11111111|11111111|1011000                7fffd8  [23]
    (  2)  |11111111|11111111|11111110|0010         fffffe2  [28]
    (  3)  |11111111|11111111|11111110|0011         fffffe3  [28]
    (  4)  |11111111|11111111|11111110|0100         fffffe4  [28]
    (  5)  |11111111|11111111|11111110|0101         fffffe5  [28]
    (  6)  |11111111|11111111|11111110|0110         fffffe6  [28]
    (  7)  |11111111|11111111|11111110|0111         fffffe7  [28]
    (  8)  |11111111|11111111|11111110|1000         fffffe8  [28]
    (  9)  |11111111|11111111|11101010               ffffea  [24]
    ( 10)  |11111111|11111111|11111111|111100      3ffffffc  [30]
    ( 11)  |11111111|11111111|11111110|1001         fffffe9  [28]
    ( 12)  |11111111|11111111|11111110|1010         fffffea  [28]
    ( 13)  |11111111|11111111|11111111|111101      3ffffffd  [30]
    ( 14)  |11111111|11111111|11111110|1011         fffffeb  [28]
    ( 15)  |11111111|11111111|11111110|1100         fffffec  [28]
    ( 16)  |11111111|11111111|11111110|1101         fffffed  [28]
    ( 17)  |11111111|11111111|11111110|1110         fffffee  [28]
    ( 18)  |11111111|11111111|11111110|1111         fffffef  [28]
    ( 19)  |11111111|11111111|11111111|0000         ffffff0  [28]
    ( 20)  |11111111|11111111|11111111|0001         ffffff1  [28]
    ( 21)  |11111111|11111111|11111111|0010         ffffff2  [28]
    ( 22)  |11111111|11111111|11111111|111110      3ffffffe  [30]
    ( 23)  |11111111|11111111|11111111|0011         ffffff3  [28]
    ( 24)  |11111111|11111111|11111111|0100         ffffff4  [28]
    ( 25)  |11111111|11111111|11111111|0101         ffffff5  [28]
    ( 26)  |11111111|11111111|11111111|0110         ffffff6  [28]
    ( 27)  |11111111|11111111|11111111|0111         ffffff7  [28]
    ( 28)  |11111111|11111111|11111111|1000         ffffff8  [28]
    ( 29)  |11111111|11111111|11111111|1001         ffffff9  [28]
    ( 30)  |11111111|11111111|11111111|1010         ffffffa  [28]
    ( 31)  |11111111|11111111|11111111|1011         ffffffb  [28]
' ' ( 32)  |010100                                       14  [ 6]
'!' ( 33)  |11111110|00                                 3f8  [10]
'"' ( 34)  |11111110|01                                 3f9  [10]
'#' ( 35)  |11111111|1010                               ffa  [12]
'$' ( 36)  |11111111|11001                             1ff9  [13]
'%' ( 37)  |010101                                       15  [ 6]
'&' ( 38)  |11111000                                     f8  [ 8]
''' ( 39)  |11111111|010                                7fa  [11]
'(' ( 40)  |11111110|10                                 3fa  [10]
')' ( 41)  |11111110|11                                 3fb  [10]
'*' ( 42)  |11111001                                     f9  [ 8]
'+' ( 43)  |11111111|011                                7fb  [11]
',' ( 44)  |11111010                                     fa  [ 8]
'-' ( 45)  |010110                                       16  [ 6]
'.' ( 46)  |010111                                       17  [ 6]
'/' ( 47)  |011000                                       18  [ 6]
'0' ( 48)  |00000                                         0  [ 5]
'1' ( 49)  |00001                                         1  [ 5]
'2' ( 50)  |00010                                         2  [ 5]
'3' ( 51)  |011001                                       19  [ 6]
'4' ( 52)  |011010                                       1a  [ 6]
'5' ( 53)  |011011                                       1b  [ 6]
'6' ( 54)  |011100                                       1c  [ 6]
'7' ( 55)  |011101                                       1d  [ 6]
'8' ( 56)  |011110                                       1e  [ 6]
'9' ( 57)  |011111                                       1f  [ 6]
':' ( 58)  |1011100                                      5c  [ 7]
';' ( 59)  |11111011                                     fb  [ 8]
'<' ( 60)  |11111111|1111100                           7ffc  [15]
'=' ( 61)  |100000                                       20  [ 6]
'>' ( 62)  |11111111|1011                               ffb  [12]
'?' ( 63)  |11111111|00                                 3fc  [10]
'@' ( 64)  |11111111|11010                             1ffa  [13]
'A' ( 65)  |100001                                       21  [ 6]
'B' ( 66)  |1011101                                      5d  [ 7]
'C' ( 67)  |1011110                                      5e  [ 7]
'D' ( 68)  |1011111                                      5f  [ 7]
'E' ( 69)  |1100000                                      60  [ 7]
'F' ( 70)  |1100001                                      61  [ 7]
'G' ( 71)  |1100010                                      62  [ 7]
'H' ( 72)  |1100011                                      63  [ 7]
'I' ( 73)  |1100100                                      64  [ 7]
'J' ( 74)  |1100101                                      65  [ 7]
'K' ( 75)  |1100110                                      66  [ 7]
'L' ( 76)  |1100111                                      67  [ 7]
'M' ( 77)  |1101000                                      68  [ 7]
'N' ( 78)  |1101001                                      69  [ 7]
'O' ( 79)  |1101010                                      6a  [ 7]
'P' ( 80)  |1101011                                      6b  [ 7]
'Q' ( 81)  |1101100                                      6c  [ 7]
'R' ( 82)  |1101101                                      6d  [ 7]
'S' ( 83)  |1101110                                      6e  [ 7]
'T' ( 84)  |1101111                                      6f  [ 7]
'U' ( 85)  |1110000                                      70  [ 7]
'V' ( 86)  |1110001                                      71  [ 7]
'W' ( 87)  |1110010                                      72  [ 7]
'X' ( 88)  |11111100                                     fc  [ 8]
'Y' ( 89)  |1110011                                      73  [ 7]
'Z' ( 90)  |11111101                                     fd  [ 8]
'[' ( 91)  |11111111|11011                             1ffb  [13]
'\' ( 92)  |11111111|11111110|000                     7fff0  [19]
']' ( 93)  |11111111|11100                             1ffc  [13]
'^' ( 94)  |11111111|111100                            3ffc  [14]
'_' ( 95)  |100010                                       22  [ 6]
'`' ( 96)  |11111111|1111101                           7ffd  [15]
'a' ( 97)  |00011                                         3  [ 5]
'b' ( 98)  |100011                                       23  [ 6]
'c' ( 99)  |00100                                         4  [ 5]
'd' (100)  |100100                                       24  [ 6]
'e' (101)  |00101                                         5  [ 5]
'f' (102)  |100101                                       25  [ 6]
'g' (103)  |100110                                       26  [ 6]
'h' (104)  |100111                                       27  [ 6]
'i' (105)  |00110                                         6  [ 5]
'j' (106)  |1110100                                      74  [ 7]
'k' (107)  |1110101                                      75  [ 7]
'l' (108)  |101000                                       28  [ 6]
'm' (109)  |101001                                       29  [ 6]
'n' (110)  |101010                                       2a  [ 6]
'o' (111)  |00111                                         7  [ 5]
'p' (112)  |101011                                       2b  [ 6]
'q' (113)  |1110110                                      76  [ 7]
'r' (114)  |101100                                       2c  [ 6]
's' (115)  |01000                                         8  [ 5]
't' (116)  |01001                                         9  [ 5]
'u' (117)  |101101                                       2d  [ 6]
'v' (118)  |1110111                                      77  [ 7]
'w' (119)  |1111000                                      78  [ 7]
'x' (120)  |1111001                                      79  [ 7]
'y' (121)  |1111010                                      7a  [ 7]
'z' (122)  |1111011                                      7b  [ 7]
'{' (123)  |11111111|1111110                           7ffe  [15]
'|' (124)  |11111111|100                                7fc  [11]
'}' (125)  |11111111|111101                            3ffd  [14]
'~' (126)  |11111111|11101                             1ffd  [13]
    (127)  |11111111|11111111|11111111|1100         ffffffc  [28]
    (128)  |11111111|11111110|0110                    fffe6  [20]
    (129)  |11111111|11111111|010010                 3fffd2  [22]
    (130)  |11111111|11111110|0111                    fffe7  [20]
    (131)  |11111111|11111110|1000                    fffe8  [20]
    (132)  |11111111|11111111|010011                 3fffd3  [22]
    (133)  |11111111|11111111|010100                 3fffd4  [22]
    (134)  |11111111|11111111|010101                 3fffd5  [22]
    (135)  |11111111|11111111|1011001                7fffd9  [23]
    (136)  |11111111|11111111|010110                 3fffd6  [22]
    (137)  |11111111|11111111|1011010                7fffda  [23]
    (138)  |11111111|11111111|1011011                7fffdb  [23]
    (139)  |11111111|11111111|1011100                7fffdc  [23]
    (140)  |11111111|11111111|1011101                7fffdd  [23]
    (141)  |11111111|11111111|1011110                7fffde  [23]
    (142)  |11111111|11111111|11101011               ffffeb  [24]
    (143)  |11111111|11111111|1011111                7fffdf  [23]
    (144)  |11111111|11111111|11101100               ffffec  [24]
    (145)  |11111111|11111111|11101101               ffffed  [24]
    (146)  |11111111|11111111|010111                 3fffd7  [22]
    (147)  |11111111|11111111|1100000                7fffe0  [23]
    (148)  |11111111|11111111|11101110               ffffee  [24]
    (149)  |11111111|11111111|1100001                7fffe1  [23]
    (150)  |11111111|11111111|1100010                7fffe2  [23]
    (151)  |11111111|11111111|1100011                7fffe3  [23]
    (152)  |11111111|11111111|1100100                7fffe4  [23]
    (153)  |11111111|11111110|11100                  1fffdc  [21]
    (154)  |11111111|11111111|011000                 3fffd8  [22]
    (155)  |11111111|11111111|1100101                7fffe5  [23]
    (156)  |11111111|11111111|011001                 3fffd9  [22]
    (157)  |11111111|11111111|1100110                7fffe6  [23]
    (158)  |11111111|11111111|1100111                7fffe7  [23]
    (159)  |11111111|11111111|11101111               ffffef  [24]
    (160)  |11111111|11111111|011010                 3fffda  [22]
    (161)  |11111111|11111110|11101                  1fffdd  [21]
    (162)  |11111111|11111110|1001                    fffe9  [20]
    (163)  |11111111|11111111|011011                 3fffdb  [22]
    (164)  |11111111|11111111|011100                 3fffdc  [22]
    (165)  |11111111|11111111|1101000                7fffe8  [23]
    (166)  |11111111|11111111|1101001                7fffe9  [23]
    (167)  |11111111|11111110|11110                  1fffde  [21]
    (168)  |11111111|11111111|1101010                7fffea  [23]
    (169)  |11111111|11111111|011101                 3fffdd  [22]
    (170)  |11111111|11111111|011110                 3fffde  [22]
    (171)  |11111111|11111111|11110000               fffff0  [24]
    (172)  |11111111|11111110|11111                  1fffdf  [21]
    (173)  |11111111|11111111|011111                 3fffdf  [22]
    (174)  |11111111|11111111|1101011                7fffeb  [23]
    (175)  |11111111|11111111|1101100                7fffec  [23]
    (176)  |11111111|11111111|00000                  1fffe0  [21]
    (177)  |11111111|11111111|00001                  1fffe1  [21]
    (178)  |11111111|11111111|100000                 3fffe0  [22]
    (179)  |11111111|11111111|00010                  1fffe2  [21]
    (180)  |11111111|11111111|1101101                7fffed  [23]
    (181)  |11111111|11111111|100001                 3fffe1  [22]
    (182)  |11111111|11111111|1101110                7fffee  [23]
    (183)  |11111111|11111111|1101111                7fffef  [23]
    (184)  |11111111|11111110|1010                    fffea  [20]
    (185)  |11111111|11111111|100010                 3fffe2  [22]
    (186)  |11111111|11111111|100011                 3fffe3  [22]
    (187)  |11111111|11111111|100100                 3fffe4  [22]
    (188)  |11111111|11111111|1110000                7ffff0  [23]
    (189)  |11111111|11111111|100101                 3fffe5  [22]
    (190)  |11111111|11111111|100110                 3fffe6  [22]
    (191)  |11111111|11111111|1110001                7ffff1  [23]
    (192)  |11111111|11111111|11111000|00           3ffffe0  [26]
    (193)  |11111111|11111111|11111000|01           3ffffe1  [26]
    (194)  |11111111|11111110|1011                    fffeb  [20]
    (195)  |11111111|11111110|001                     7fff1  [19]
    (196)  |11111111|11111111|100111                 3fffe7  [22]
    (197)  |11111111|11111111|1110010                7ffff2  [23]
    (198)  |11111111|11111111|101000                 3fffe8  [22]
    (199)  |11111111|11111111|11110110|0            1ffffec  [25]
    (200)  |11111111|11111111|11111000|10           3ffffe2  [26]
    (201)  |11111111|11111111|11111000|11           3ffffe3  [26]
    (202)  |11111111|11111111|11111001|00           3ffffe4  [26]
    (203)  |11111111|11111111|11111011|110          7ffffde  [27]
    (204)  |11111111|11111111|11111011|111          7ffffdf  [27]
    (205)  |11111111|11111111|11111001|01           3ffffe5  [26]
    (206)  |11111111|11111111|11110001               fffff1  [24]
    (207)  |11111111|11111111|11110110|1            1ffffed  [25]
    (208)  |11111111|11111110|010                     7fff2  [19]
    (209)  |11111111|11111111|00011                  1fffe3  [21]
    (210)  |11111111|11111111|11111001|10           3ffffe6  [26]
    (211)  |11111111|11111111|11111100|000          7ffffe0  [27]
    (212)  |11111111|11111111|11111100|001          7ffffe1  [27]
    (213)  |11111111|11111111|11111001|11           3ffffe7  [26]
    (214)  |11111111|11111111|11111100|010          7ffffe2  [27]
    (215)  |11111111|11111111|11110010               fffff2  [24]
    (216)  |11111111|11111111|00100                  1fffe4  [21]
    (217)  |11111111|11111111|00101                  1fffe5  [21]
    (218)  |11111111|11111111|11111010|00           3ffffe8  [26]
    (219)  |11111111|11111111|11111010|01           3ffffe9  [26]
    (220)  |11111111|11111111|11111111|1101         ffffffd  [28]
    (221)  |11111111|11111111|11111100|011          7ffffe3  [27]
    (222)  |11111111|11111111|11111100|100          7ffffe4  [27]
    (223)  |11111111|11111111|11111100|101          7ffffe5  [27]
    (224)  |11111111|11111110|1100                    fffec  [20]
    (225)  |11111111|11111111|11110011               fffff3  [24]
    (226)  |11111111|11111110|1101                    fffed  [20]
    (227)  |11111111|11111111|00110                  1fffe6  [21]
    (228)  |11111111|11111111|101001                 3fffe9  [22]
    (229)  |11111111|11111111|00111                  1fffe7  [21]
    (230)  |11111111|11111111|01000                  1fffe8  [21]
    (231)  |11111111|11111111|1110011                7ffff3  [23]
    (232)  |11111111|11111111|101010                 3fffea  [22]
    (233)  |11111111|11111111|101011                 3fffeb  [22]
    (234)  |11111111|11111111|11110111|0            1ffffee  [25]
    (235)  |11111111|11111111|11110111|1            1ffffef  [25]
    (236)  |11111111|11111111|11110100               fffff4  [24]
    (237)  |11111111|11111111|11110101               fffff5  [24]
    (238)  |11111111|11111111|11111010|10           3ffffea  [26]
    (239)  |11111111|11111111|1110100                7ffff4  [23]
    (240)  |11111111|11111111|11111010|11           3ffffeb  [26]
    (241)  |11111111|11111111|11111100|110          7ffffe6  [27]
    (242)  |11111111|11111111|11111011|00           3ffffec  [26]
    (243)  |11111111|11111111|11111011|01           3ffffed  [26]
    (244)  |11111111|11111111|11111100|111          7ffffe7  [27]
    (245)  |11111111|11111111|11111101|000          7ffffe8  [27]
    (246)  |11111111|11111111|11111101|001          7ffffe9  [27]
    (247)  |11111111|11111111|11111101|010          7ffffea  [27]
    (248)  |11111111|11111111|11111101|011          7ffffeb  [27]
    (249)  |11111111|11111111|11111111|1110         ffffffe  [28]
    (250)  |11111111|11111111|11111101|100          7ffffec  [27]
    (251)  |11111111|11111111|11111101|101          7ffffed  [27]
    (252)  |11111111|11111111|11111101|110          7ffffee  [27]
    (253)  |11111111|11111111|11111101|111          7ffffef  [27]
    (254)  |11111111|11111111|11111110|000          7fffff0  [27]
    (255)  |11111111|11111111|11111011|10           3ffffee  [26]
EOS (256)  |11111111|11111111|11111111|111111      3fffffff  [30]
"""

FAST_BITS = 12
EOS = 256


def is_control(s):
    """A byte a field value may not hold: the decoder counts these on the long path only."""
    return (s < 0x20 and s != 0x09) or s == 0x7F


def parse_table():
    row = re.compile(r"^.*\(\s*(\d+)\)\s+\|([01|]+)\s+([0-9a-f]+)\s+\[\s*(\d+)\]\s*$")
    codes = {}
    for line in APPENDIX_B.strip("\n").split("\n"):
        m = row.match(line)
        if not m:
            sys.exit("unparsed row: %r" % line)
        sym, bits, hexcode, length = int(m[1]), m[2].replace("|", ""), int(m[3], 16), int(m[4])
        if len(bits) != length or int(bits, 2) != hexcode:
            sys.exit("bit and hex columns disagree for symbol %d" % sym)
        if sym in codes:
            sys.exit("duplicate symbol %d" % sym)
        codes[sym] = (hexcode, length)
    if sorted(codes) != list(range(257)):
        sys.exit("the table must list the symbols 0 to 256")
    return [codes[s] for s in range(257)]


def check_canonical(table):
    # Complete (Kraft sum exactly 1) and canonical: ordered by (length, symbol), each code is the
    # previous one plus one, shifted left by the growth in length.
    if sum(2 ** (30 - n) for _, n in table) != 2 ** 30:
        sys.exit("the code is not complete")
    order = sorted(range(257), key=lambda s: (table[s][1], s))
    code, length = 0, table[order[0]][1]
    for i, s in enumerate(order):
        c, n = table[s]
        if i:
            code = (code + 1) << (n - length)
        length = n
        if c != code:
            sys.exit("the code is not canonical at symbol %d" % s)
    return order


def decode_one(table, bits, avail):
    """The symbol and length of the code at the top of `bits` (an `avail`-bit number), if a whole
    code fits in those bits."""
    for s, (c, n) in enumerate(table):
        if n <= avail and (bits >> (avail - n)) == c:
            return s, n
    return None


def fast_table(table):
    out = []
    for v in range(1 << FAST_BITS):
        first = decode_one(table, v, FAST_BITS)
        if first is None or first[0] == EOS or is_control(first[0]):
            out.append(0)  # count 0: the code continues past these bits
            continue
        s0, n0 = first
        rest = FAST_BITS - n0
        second = decode_one(table, v & ((1 << rest) - 1), rest) if rest else None
        if second is None or second[0] == EOS or is_control(second[0]):
            out.append(n0 | (s0 << 8) | (1 << 24))
        else:
            s1, n1 = second
            out.append((n0 + n1) | (s0 << 8) | (s1 << 16) | (2 << 24))
    return out


def long_from(table):
    """The shortest code the fast table leaves to the long path: the codes longer than
    FAST_BITS, and the control bytes among the shorter ones."""
    short_controls = [n for s, (_, n) in enumerate(table) if n <= FAST_BITS and is_control(s)]
    return min(short_controls + [FAST_BITS + 1])


def long_tables(table, order):
    # Canonical decoding of the codes from long_from() bits on: the codes of length L are the values
    # first[L] .. limit[L] - 1 of the top L bits, and first[L] = limit[L - 1] << 1, so a prefix
    # that is no shorter code is a code of length L exactly when it is below limit[L].
    # base[L] maps such a value to its place in the list of long symbols.
    limit = [0] * 31
    base = [0] * 31
    start = long_from(table)
    syms = [s for s in order if table[s][1] >= start]
    nxt = 0
    for L in range(1, 31):
        of_len = [s for s in order if table[s][1] == L]
        first = nxt
        limit[L] = first + len(of_len)
        if L >= start and of_len:
            base[L] = syms.index(of_len[0]) - first
        nxt = limit[L] << 1
    return limit, base, syms


def emit(table, fast, limit, base, syms):
    w = sys.stdout.write
    w("// Generated by tools/gen_huffman.py from the HPACK Huffman code. Do not edit.\n")
    w("// clang-format off\n\n")
    w("constexpr int kHuffFastBits = %d;\n" % FAST_BITS)
    w("// The shortest code the fast table leaves to the long path (a control byte's, or longer).\n")
    w("constexpr int kHuffLongFrom = %d;\n\n" % long_from(table))
    w("// Code of each symbol, right-aligned, and its length in bits; index 256 is EOS.\n")
    w("constexpr uint32_t kHuffCode[257] = {\n")
    for i in range(0, 257, 8):
        w("    " + " ".join("0x%x," % table[s][0] for s in range(i, min(i + 8, 257))) + "\n")
    w("};\n")
    w("constexpr uint8_t kHuffLen[257] = {\n")
    for i in range(0, 257, 16):
        w("    " + " ".join("%d," % table[s][1] for s in range(i, min(i + 16, 257))) + "\n")
    w("};\n\n")
    w("// Indexed by the next %d bits: bits used by the symbols (bits 0-7, first so that a shift can\n" % FAST_BITS)
    w("// take them as they are), symbol 0 (bits 8-15), symbol 1 (bits 16-23), number of symbols 0..2\n")
    w("// (bits 24-31). 0 symbols: the next code is longer than %d bits.\n" % FAST_BITS)
    w("constexpr uint32_t kHuffFast[%d] = {\n" % len(fast))
    for i in range(0, len(fast), 8):
        w("    " + " ".join("0x%08x," % e for e in fast[i:i + 8]) + "\n")
    w("};\n\n")
    w("// Codes longer than %d bits, canonical order: the top L bits v are a code of length L when\n" % FAST_BITS)
    w("// v < kHuffLimit[L]; its symbol is kHuffLongSyms[v + kHuffBase[L]].\n")
    w("constexpr uint32_t kHuffLimit[31] = {\n")
    for i in range(0, 31, 8):
        w("    " + " ".join("0x%x," % limit[L] for L in range(i, min(i + 8, 31))) + "\n")
    w("};\n")
    w("constexpr int32_t kHuffBase[31] = {\n")
    for i in range(0, 31, 8):
        w("    " + " ".join("%d," % base[L] for L in range(i, min(i + 8, 31))) + "\n")
    w("};\n")
    w("constexpr uint16_t kHuffLongSyms[%d] = {\n" % len(syms))
    for i in range(0, len(syms), 12):
        w("    " + " ".join("%d," % s for s in syms[i:i + 12]) + "\n")
    w("};\n")
    w("// clang-format on\n")


def self_check(table, fast, limit, base, syms):
    # Decode every symbol's code through the derived tables the way the decoder does.
    for s, (c, n) in enumerate(table):
        v = c << (64 - n)
        top = v >> (64 - FAST_BITS)
        e = fast[top]
        if n <= FAST_BITS and not is_control(s):
            assert e >> 24 >= 1 and (e >> 8 & 0xFF) == s and (e & 0xFF) >= n, s
            continue
        assert e >> 24 == 0, s
        for L in range(long_from(table), 31):
            p = v >> (64 - L)
            if p < limit[L]:
                assert L == n and syms[p + base[L]] == s, (s, L)
                break
        else:
            raise AssertionError(s)


def check_fast_has_no_controls(fast):
    for e in fast:
        for k in range(e >> 24):
            assert not is_control(e >> (8 + 8 * k) & 0xFF), hex(e)


def main():
    table = parse_table()
    order = check_canonical(table)
    fast = fast_table(table)
    limit, base, syms = long_tables(table, order)
    self_check(table, fast, limit, base, syms)
    check_fast_has_no_controls(fast)
    emit(table, fast, limit, base, syms)


if __name__ == "__main__":
    main()
