#!/usr/bin/env python3
"""Writes the fuzzer's seed corpus: real sessions in the target's input layout (two bytes of
console-script length, the console script, then the server's byte stream)."""
import os
import struct

from wire import (
    OP_CLOSE, OP_DATA, OP_IDENTIFIER, OP_PASSWORD, OP_READ_LINE, OP_REDIRECT_OUTPUT,
    OP_RESTORE_OUTPUT, OP_SEND_FILE, OP_SET_PASSWORD, header, message, write_seeds)


def seed(console, stream):
    return struct.pack(">H", len(console)) + console + stream


SEEDS = {
    "whole_submission": seed(
        b"20417\nsecreto1\nsecreto1\nbien hecho\nrecibo.txt\n",
        message(OP_DATA, b"Bienvenido al servidor de entregas\n") + header(OP_IDENTIFIER)
        + header(OP_SET_PASSWORD) + header(OP_READ_LINE) + header(OP_REDIRECT_OUTPUT)
        + message(OP_DATA, b"Recibo de la entrega\n") + header(OP_RESTORE_OUTPUT)
        + message(OP_SEND_FILE, b"tarea.s") + message(OP_SEND_FILE, b"grande.bin")
        + header(OP_CLOSE)),
    "returning_student": seed(
        b"20417\n\nclave\n",
        header(OP_IDENTIFIER) + header(OP_PASSWORD) + message(OP_SEND_FILE, b"vacio")
        + message(OP_DATA, b"Hasta luego\n") + header(OP_CLOSE)),
    "password_mismatch": seed(
        b"uno\ndos\n\nx\nlarga123456789\nlarga123456789\n",
        header(OP_SET_PASSWORD) + header(OP_CLOSE)),
    "missing_file": seed(b"", message(OP_SEND_FILE, b"no_existe.c") + header(OP_CLOSE)),
    "directory_upload": seed(b"", message(OP_SEND_FILE, b"carpeta") + header(OP_CLOSE)),
    "existing_name_then_screen": seed(
        b"tarea.s\n\n",
        header(OP_REDIRECT_OUTPUT) + message(OP_DATA, b"en pantalla\n") + header(OP_RESTORE_OUTPUT)
        + header(OP_RESTORE_OUTPUT) + header(OP_CLOSE)),
    "second_redirect": seed(
        b"uno.txt\ndos.txt\n",
        header(OP_REDIRECT_OUTPUT) + message(OP_DATA, b"1") + header(OP_REDIRECT_OUTPUT)
        + message(OP_DATA, b"2") + message(OP_SEND_FILE, b"uno.txt") + header(OP_CLOSE)),
    "long_text_and_ignored": seed(
        b"",
        header(0, 7) + header(200, -1) + message(OP_DATA, bytes(range(256)) * 20)
        + header(OP_CLOSE, 99)),
    "end_of_input": seed(
        b"sin salto",
        header(OP_READ_LINE) + header(OP_REDIRECT_OUTPUT) + header(OP_PASSWORD)
        + header(OP_IDENTIFIER)),
    "hostile_lengths": seed(
        b"",
        header(OP_DATA, -1) + message(OP_SEND_FILE, b"x" * 10) + header(OP_SEND_FILE, 4100)),
}


if __name__ == "__main__":
    write_seeds(SEEDS, os.path.join(os.path.dirname(__file__), "corpus"))
