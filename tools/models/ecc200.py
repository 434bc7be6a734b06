"""ECC200 encoder for the three symbol sizes the scanner reads (14x14, 16x16, 8x32).

A UIN (16 digits) becomes eight digit-pair codewords (130 + NN), optionally after FNC1 (232),
followed by the pad (129, then the 253-state randomised pads; variant 1 counts the pad
position from the first pad). Reed-Solomon over GF(256) with polynomial 0x12D, ISO 16022
module placement. Grids are lists of rows, 1 = dark, row 0 at the top, finder left and bottom.
"""

import random

# symbol type: (rows, cols, mapping rows, mapping cols, region rows, region cols, data, ec)
GEOMETRY = {
    0: (14, 14, 12, 12, 12, 12, 8, 10),
    1: (16, 16, 14, 14, 14, 14, 12, 12),
    2: (8, 32, 6, 28, 6, 14, 10, 11),
}

_EXP = [0] * 512
_LOG = [0] * 256
_x = 1
for _i in range(255):
    _EXP[_i] = _x
    _LOG[_x] = _i
    _x <<= 1
    if _x & 0x100:
        _x ^= 0x12D
for _i in range(255, 512):
    _EXP[_i] = _EXP[_i - 255]


def _gf_mul(a, b):
    if a == 0 or b == 0:
        return 0
    return _EXP[_LOG[a] + _LOG[b]]


def _generator(n):
    gen = [1]
    for i in range(1, n + 1):
        nxt = [0] * (len(gen) + 1)
        for j, g in enumerate(gen):
            nxt[j] ^= g
            nxt[j + 1] ^= _gf_mul(g, _EXP[i])
        gen = nxt
    return gen


def reed_solomon(data, n_ec):
    gen = _generator(n_ec)
    ecc = [0] * n_ec
    for d in data:
        m = d ^ ecc[0]
        ecc = ecc[1:] + [0]
        for j in range(n_ec):
            ecc[j] ^= _gf_mul(m, gen[j + 1])
    return ecc


def _pad_value(p):
    v = 129 + ((149 * p) % 253) + 1
    return v - 254 if v > 254 else v


def data_codewords(digits, symbol_type, fnc1=False, pad_variant=0):
    """Codewords of a digit string (even length) padded to the symbol's capacity."""
    n_data = GEOMETRY[symbol_type][6]
    cw = [232] if fnc1 else []
    cw += [130 + int(digits[i:i + 2]) for i in range(0, len(digits), 2)]
    if len(cw) > n_data:
        raise ValueError("payload does not fit")
    first_pad = len(cw)
    while len(cw) < n_data:
        if len(cw) == first_pad:
            cw.append(129)
        elif pad_variant == 0:
            cw.append(_pad_value(len(cw) + 1))
        else:
            cw.append(_pad_value(len(cw) - first_pad + 1))
    return cw


def placement(nrow, ncol):
    """ISO 16022 placement: dict (row, col) -> (codeword index, bit 0 = MSB); fixed corner list."""
    where = {}

    def module(row, col, chr_, bit):
        if row < 0:
            row += nrow
            col += 4 - ((nrow + 4) % 8)
        if col < 0:
            col += ncol
            row += 4 - ((ncol + 4) % 8)
        where[(row, col)] = (chr_, bit)

    def utah(row, col, c):
        for bit, (dr, dc) in enumerate(((-2, -2), (-2, -1), (-1, -2), (-1, -1), (-1, 0), (0, -2),
                                        (0, -1), (0, 0))):
            module(row + dr, col + dc, c, bit)

    def corner(cells, c):
        for bit, (r, cc) in enumerate(cells):
            module(r, cc, c, bit)

    c = 0
    row, col = 4, 0
    while True:
        if row == nrow and col == 0:
            corner([(nrow - 1, 0), (nrow - 1, 1), (nrow - 1, 2), (0, ncol - 2), (0, ncol - 1),
                    (1, ncol - 1), (2, ncol - 1), (3, ncol - 1)], c)
            c += 1
        if row == nrow - 2 and col == 0 and ncol % 4:
            corner([(nrow - 3, 0), (nrow - 2, 0), (nrow - 1, 0), (0, ncol - 4), (0, ncol - 3),
                    (0, ncol - 2), (0, ncol - 1), (1, ncol - 1)], c)
            c += 1
        if row == nrow - 2 and col == 0 and ncol % 8 == 4:
            corner([(nrow - 3, 0), (nrow - 2, 0), (nrow - 1, 0), (0, ncol - 2), (0, ncol - 1),
                    (1, ncol - 1), (2, ncol - 1), (3, ncol - 1)], c)
            c += 1
        if row == nrow + 4 and col == 2 and ncol % 8 == 0:
            corner([(nrow - 1, 0), (nrow - 1, ncol - 1), (0, ncol - 3), (0, ncol - 2),
                    (0, ncol - 1), (1, ncol - 3), (1, ncol - 2), (1, ncol - 1)], c)
            c += 1
        while True:
            if row < nrow and col >= 0 and (row, col) not in where:
                utah(row, col, c)
                c += 1
            row -= 2
            col += 2
            if not (row >= 0 and col < ncol):
                break
        row += 1
        col += 3
        while True:
            if row >= 0 and col < ncol and (row, col) not in where:
                utah(row, col, c)
                c += 1
            row += 2
            col -= 2
            if not (row < nrow and col >= 0):
                break
        row += 3
        col += 1
        if not (row < nrow or col < ncol):
            break
    fixed = []
    if (nrow - 1, ncol - 1) not in where:
        fixed = [((nrow - 1, ncol - 1), 1), ((nrow - 2, ncol - 2), 1), ((nrow - 1, ncol - 2), 0),
                 ((nrow - 2, ncol - 1), 0)]
    return where, fixed


def symbol_patterns(grid, symbol_type):
    rows, cols, _, _, rr, rc = GEOMETRY[symbol_type][:6]
    for br in range(0, rows, rr + 2):
        for bc in range(0, cols, rc + 2):
            for c in range(rc + 2):
                grid[br][bc + c] = 1 if c % 2 == 0 else 0
                grid[br + rr + 1][bc + c] = 1
            for r in range(rr + 2):
                grid[br + r][bc] = 1
                if r > 0:
                    grid[br + r][bc + rc + 1] = 1 if r % 2 == 1 else 0
            grid[br + rr + 1][bc + rc + 1] = 1
    return grid


def grid_from_codewords(codewords, symbol_type):
    rows, cols, mr, mc, rr, rc = GEOMETRY[symbol_type][:6]
    where, fixed = placement(mr, mc)
    grid = [[0] * cols for _ in range(rows)]
    to_symbol = lambda r, c: (r + 1 + 2 * (r // rr), c + 1 + 2 * (c // rc))
    for (r, c), (k, bit) in where.items():
        sr, sc = to_symbol(r, c)
        grid[sr][sc] = (codewords[k] >> (7 - bit)) & 1
    for (r, c), v in fixed:
        sr, sc = to_symbol(r, c)
        grid[sr][sc] = v
    return symbol_patterns(grid, symbol_type)


def encode_uin(uin, symbol_type, fnc1=False, pad_variant=0):
    data = data_codewords(uin, symbol_type, fnc1, pad_variant)
    return grid_from_codewords(data + reed_solomon(data, GEOMETRY[symbol_type][7]), symbol_type)


def random_symbol(rng: random.Random, symbol_type=None, random_bits_share=0.2):
    """A random UIN symbol (or, sometimes, random data bits) with its type and text."""
    if symbol_type is None:
        symbol_type = rng.randrange(3)
    uin = "".join(rng.choice("0123456789") for _ in range(16))
    if rng.random() < random_bits_share:
        n = sum(GEOMETRY[symbol_type][6:8])
        return grid_from_codewords([rng.randrange(256) for _ in range(n)], symbol_type), \
            symbol_type, None
    fnc1 = symbol_type != 0 and rng.random() < 0.4
    variant = 1 if symbol_type != 0 and rng.random() < 0.15 else 0
    return encode_uin(uin, symbol_type, fnc1, variant), symbol_type, uin
