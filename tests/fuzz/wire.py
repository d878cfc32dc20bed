"""The wire format shared by the seed corpus writers: opcodes, 5-byte headers, whole messages,
and writing a corpus folder."""
import os
import struct
import sys

OP_SET_PASSWORD, OP_PASSWORD, OP_SEND_FILE, OP_IDENTIFIER, OP_READ_LINE = 1, 2, 3, 4, 5
OP_CLOSE, OP_REDIRECT_OUTPUT, OP_RESTORE_OUTPUT, OP_DATA = 6, 7, 8, 9


def header(opcode, length=0):
    """Returns the 5-byte header: the opcode, then the length big-endian."""
    return struct.pack(">Bi", opcode, length)


def message(opcode, payload=b""):
    """Returns the header and payload of one whole message."""
    return header(opcode, len(payload)) + payload


def write_seeds(seeds, default_folder):
    """Writes each seed to a file of its name, in the folder named on the command line or in
    default_folder."""
    folder = sys.argv[1] if len(sys.argv) > 1 else default_folder
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)
