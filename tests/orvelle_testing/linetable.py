"""A code object's location table (co_linetable) read entry by entry and
written again as CPython's compiler writes each entry.

The rules are those of the compiler's assembler (Python/assemble.c, and
Objects/locations.md for the format).  The first byte of an entry holds its
form and its length (at most 8 code units); the form follows from the
position (no line, no columns, columns on one line near the line before,
or the long form), and the line is written as a delta from the line of
the entry before (the code object's first line at the start), most forms
as a signed varint, whose zero is the byte 0.  tests/test_function_object.py
checks both halves against the interpreter: the decoded positions against
co_positions(), the written tables against those its compiler makes.
"""

# The forms of an entry (the four bits after the top bit of its first byte).
SHORT0 = 0  # to 9: same line, column < 80 in groups of 8, width < 16
ONE_LINE0 = 10  # to 12: line delta 0, 1 or 2, columns < 128
NO_COLUMNS = 13
LONG = 14
NONE = 15


def varint(value):
    out = bytearray()
    while value >= 64:
        out.append(0x40 | (value & 0x3F))
        value >>= 6
    out.append(value)
    return bytes(out)


def signed_varint(value):
    return varint((-value << 1) | 1 if value < 0 else value << 1)


def read_varint(data, at):
    byte = data[at]
    value, shift = byte & 0x3F, 6
    while byte & 0x40:
        at += 1
        byte = data[at]
        value |= (byte & 0x3F) << shift
        shift += 6
    return value, at + 1


def read_signed_varint(data, at):
    value, at = read_varint(data, at)
    return (-(value >> 1) if value & 1 else value >> 1), at


def decode(code):
    """(number of code units, position) of each entry of co_linetable, the
    position as co_positions() gives it."""
    data, at = code.co_linetable, 0
    line = code.co_firstlineno
    found = []
    while at < len(data):
        first = data[at]
        form, units = (first >> 3) & 0xF, (first & 7) + 1
        at += 1
        if form == NONE:
            position = (None, None, None, None)
        elif form == NO_COLUMNS:
            delta, at = read_signed_varint(data, at)
            line += delta
            position = (line, line, None, None)
        elif form == LONG:
            delta, at = read_signed_varint(data, at)
            line += delta
            end_delta, at = read_varint(data, at)
            column, at = read_varint(data, at)
            end_column, at = read_varint(data, at)
            position = (
                line,
                line + end_delta,
                column - 1 if column else None,
                end_column - 1 if end_column else None,
            )
        elif form >= ONE_LINE0:
            line += form - ONE_LINE0
            position = (line, line, data[at], data[at + 1])
            at += 2
        else:
            column = form * 8 + ((data[at] >> 4) & 7)
            position = (line, line, column, column + (data[at] & 0xF))
            at += 1
        found.append((units, position))
    return found


def positions(code):
    """co_positions() as the decoded entries give it, one per code unit."""
    return [position for units, position in decode(code) for _ in range(units)]


def entry(position, units, previous_line):
    """The bytes of one entry and the line that the next one starts from."""
    line, end_line, column, end_column = position
    column = -1 if column is None else column
    end_column = -1 if end_column is None else end_column
    end_line = -1 if end_line is None else end_line

    def first(form):
        return bytes([0x80 | (form << 3) | (units - 1)])

    if line is None:
        return first(NONE), previous_line
    delta = line - previous_line
    if column < 0 or end_column < 0:
        if end_line in (line, -1):
            return first(NO_COLUMNS) + signed_varint(delta), line
    elif end_line == line:
        if delta == 0 and column < 80 and 0 <= end_column - column < 16:
            low_bits, group = column & 7, column >> 3
            return first(SHORT0 + group) + bytes(
                [(low_bits << 4) | (end_column - column)]
            ), previous_line
        if 0 <= delta < 3 and column < 128 and end_column < 128:
            return first(ONE_LINE0 + delta) + bytes([column, end_column]), line
    return (
        first(LONG)
        + signed_varint(delta)
        + varint(end_line - line)
        + varint(column + 1)
        + varint(end_column + 1)
    ), line


def canonical_linetable(code):
    """co_linetable with each of its entries written as the compiler writes
    an entry of that length and position."""
    table = bytearray()
    line = code.co_firstlineno
    for units, position in decode(code):
        data, line = entry(position, units, line)
        table += data
    return bytes(table)
