#!/usr/bin/env python3
"""Writes the server fuzzer's seed corpus: what a client sends in whole and broken submissions,
for a server that asks for two files (alumno1 is registered with the password clave12)."""
import os

from wire import (
    OP_DATA, OP_IDENTIFIER, OP_PASSWORD, OP_READ_LINE, OP_SEND_FILE, OP_SET_PASSWORD, header,
    message, write_seeds)


def upload(content, block=4096):
    blocks = b"".join(message(OP_DATA, content[i:i + block]) for i in range(0, len(content), block))
    return header(OP_SEND_FILE, len(content)) + blocks


NEW = message(OP_IDENTIFIER, b"alumno2") + message(OP_SET_PASSWORD, b"secreto1")
KNOWN = message(OP_IDENTIFIER, b"alumno1") + message(OP_PASSWORD, b"clave12")
FILES = upload(b"mov r0, #1\n") + upload(bytes(range(256)) * 20)

SEEDS = {
    "new_student": NEW + FILES + message(OP_READ_LINE, b"primera entrega"),
    "returning_student": KNOWN + FILES + message(OP_READ_LINE, b""),
    "comment_input_ended": KNOWN + FILES + header(OP_READ_LINE, -1),
    "empty_files": KNOWN + upload(b"") + upload(b"") + message(OP_READ_LINE, b"nada"),
    "small_blocks": KNOWN + upload(b"abcdefgh" * 100, 7) + upload(b"x", 1) + message(OP_READ_LINE, b"ok"),
    "wrong_password": message(OP_IDENTIFIER, b"alumno1") + message(OP_PASSWORD, b"otra"),
    "password_with_nul": message(OP_IDENTIFIER, b"alumno3") + message(OP_SET_PASSWORD, b"a\0b"),
    "long_password": message(OP_IDENTIFIER, b"alumno3") + message(OP_SET_PASSWORD, b"p" * 9),
    "path_identifier": message(OP_IDENTIFIER, b"../../etc") + message(OP_SET_PASSWORD, b"x"),
    "long_identifier": message(OP_IDENTIFIER, b"a" * 40) + message(OP_SET_PASSWORD, b"x"),
    "huge_identifier_length": header(OP_IDENTIFIER, 0x7FFFFFFF) + b"alumno",
    "wrong_answer_opcode": message(OP_READ_LINE, b"alumno1") + message(OP_PASSWORD, b"clave12"),
    "cut_upload": KNOWN + header(OP_SEND_FILE, 10000) + message(OP_DATA, b"y" * 4096),
    "negative_size": KNOWN + header(OP_SEND_FILE, -1),
    "oversized_block": KNOWN + header(OP_SEND_FILE, 8000) + header(OP_DATA, 8000) + b"z" * 8000,
    "empty_block": KNOWN + header(OP_SEND_FILE, 10) + header(OP_DATA, 0) + message(OP_DATA, b"0123456789"),
    "more_than_announced": KNOWN + header(OP_SEND_FILE, 3) + message(OP_DATA, b"toolong"),
    "negative_block": KNOWN + header(OP_SEND_FILE, 3) + header(OP_DATA, -5),
    "not_a_block": KNOWN + header(OP_SEND_FILE, 3) + message(OP_READ_LINE, b"abc"),
    "huge_comment": KNOWN + FILES + header(OP_READ_LINE, 0x40000000) + b"c" * 100,
}


if __name__ == "__main__":
    write_seeds(SEEDS, os.path.join(os.path.dirname(__file__), "server_corpus"))
