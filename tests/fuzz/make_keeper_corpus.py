#!/usr/bin/env python3
"""Writes the keeper fuzzer's seed corpus: the requests of one or two sessions on their channels
to the keeper, in whole and broken submissions, in the target's input layout (for each message a
control byte, its length in 2 bytes, then the message; see keeper_fuzzer.cpp). The course asks
for two files, from a roster whose alumno4's own dates are over; alumno1 has the password clave12,
alumno3 the enrolment code codigo12, both hashed with the fuzzers' cheap setting."""
import ctypes
import ctypes.util
import hashlib
import os
import struct

from wire import write_seeds

(IDENTIFY, CHECK_PASSWORD, REGISTER_PASSWORD, OPEN_STAGING, CREATE_FILE, COMMIT, DISCARD,
 RUN_CHECK) = range(1, 9)
# The control byte's fields.
OVERSIZED, SECOND_CHANNEL = 0x08, 0x10
# The setting every new password is hashed with in the fuzzers, and the longest comment taken.
CHEAP_SETTING = b"$5$rounds=1000$fuzzsaltfuzzsalt"
COMMENT_MAX = 4 * 4100
FILE_MAX = 1 << 20

_libcrypt = ctypes.CDLL(ctypes.util.find_library("crypt"))
_libcrypt.crypt.restype = ctypes.c_char_p
_libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]


def hashed(password):
    """Returns password hashed with the cheap setting, as a session would send it."""
    return _libcrypt.crypt(password, CHEAP_SETTING)


def number(value):
    """Returns a whole number as the channel carries it: 8 bytes, most significant first."""
    return struct.pack(">q", value)


def text(value):
    """Returns a text as the channel carries it: its length, then its bytes."""
    return number(len(value)) + value


def request(kind, *fields):
    """Returns a request of kind with its fields."""
    return bytes([kind]) + b"".join(fields)


def shaped(body, second=False, attached=0, oversized=False):
    """Returns body in the target's input layout, on the second channel when second, with
    attached descriptors, padded beyond the largest message when oversized."""
    control = attached | (OVERSIZED if oversized else 0) | (SECOND_CHANNEL if second else 0)
    return struct.pack(">BH", control, len(body)) + body


def session(*bodies, second=False):
    """Returns the messages bodies, all on one channel."""
    return b"".join(shaped(body, second) for body in bodies)


EMPTY_DIGEST = hashlib.sha256(b"").hexdigest().encode()
KNOWN_HASH = hashed(b"clave12")
NEW_HASH = hashed(b"secreto1")


def commit(comment=b"entrega", size=0, digest=EMPTY_DIGEST):
    """Returns a commit of both files, each of size bytes and digest, with comment."""
    return request(COMMIT, text(comment), *(number(size) + text(digest) for _ in range(2)))


KNOWN = [request(IDENTIFY, text(b"alumno1")), request(CHECK_PASSWORD, text(KNOWN_HASH))]
NEW = [request(IDENTIFY, text(b"alumno2")), request(REGISTER_PASSWORD, text(NEW_HASH))]
CODED = [request(IDENTIFY, text(b"alumno3")), request(CHECK_PASSWORD, text(hashed(b"codigo12"))),
         request(REGISTER_PASSWORD, text(NEW_HASH))]
STAGED = [request(OPEN_STAGING), request(CREATE_FILE, number(0) + number(0)),
          request(CREATE_FILE, number(1) + number(0))]

SEEDS = {
    "new_student": session(*NEW, *STAGED, commit(b"primera entrega")),
    "returning_student": session(*KNOWN, request(OPEN_STAGING), request(CREATE_FILE, number(0) + number(10)),
                                 request(CREATE_FILE, number(1) + number(10)),
                                 commit(b"", 10, hashlib.sha256(b"x").hexdigest().encode())),
    "two_sessions_in_turn": session(*KNOWN, *STAGED, commit(b"la segunda"))
    + session(*KNOWN, *STAGED, commit(b"la tercera"), second=True),
    "registration_race": session(NEW[0]) + session(NEW[0], second=True) + session(NEW[1])
    + session(request(REGISTER_PASSWORD, text(hashed(b"otra"))), second=True)
    + session(request(CHECK_PASSWORD, text(NEW_HASH)), *STAGED, commit(), second=True),
    "enrolment_code": session(*CODED, *STAGED, commit(b"con codigo")),
    "enrolment_code_twice": session(*CODED[:2]) + session(*CODED[:2], second=True)
    + session(CODED[2]) + session(CODED[2], second=True),
    "register_before_code": session(CODED[0], CODED[2]),
    "wrong_password": session(KNOWN[0], request(CHECK_PASSWORD, text(hashed(b"otra"))),
                              request(CHECK_PASSWORD, text(hashed(b"mala"))), KNOWN[1]),
    "cutoff_passed": session(request(IDENTIFY, text(b"alumno4")), NEW[1]),
    "letter_case": session(request(IDENTIFY, text(b"ALUMNO2")), NEW[1], *STAGED, commit()),
    "not_listed": session(request(IDENTIFY, text(b"alumno9")), request(IDENTIFY, text(b"alumno1"))),
    "over_quota": session(*KNOWN, request(OPEN_STAGING), request(CREATE_FILE, number(0) + number(FILE_MAX)),
                          request(CREATE_FILE, number(1) + number(1))),
    "file_beyond_largest": session(*KNOWN, request(OPEN_STAGING),
                                   request(CREATE_FILE, number(0) + number(FILE_MAX + 1))),
    "largest_comment": session(*NEW, *STAGED, commit(b"c" * COMMENT_MAX)),
    "discard_then_commit": session(*KNOWN, *STAGED, request(DISCARD), commit()),
    "closed_while_staging": session(*KNOWN, *STAGED) + shaped(b"") + session(*KNOWN, second=True),
    "staging_before_password": session(request(IDENTIFY, text(b"alumno1")), request(OPEN_STAGING)),
    "file_made_twice": session(*KNOWN, *STAGED, request(CREATE_FILE, number(1) + number(0))),
    "commit_missing_a_file": session(*KNOWN, *STAGED[:2], commit()),
    "control_in_comment": session(*KNOWN, *STAGED, commit(b"a\nb")),
    "second_identifier": session(*NEW, request(IDENTIFY, text(b"alumno1"))),
    "path_identifier": session(request(IDENTIFY, text(b"../alumno1"))),
    "text_beyond_message": session(request(IDENTIFY, number(1000) + b"alumno1")),
    "hash_not_crypt": session(NEW[0], request(REGISTER_PASSWORD, text(b"secreto1"))),
    "fields_left_over": session(*KNOWN, request(OPEN_STAGING, number(1))),
    "unknown_request": session(request(0x7F)),
    "check_without_one": session(*KNOWN, *STAGED, request(RUN_CHECK, number(60000)), commit()),
    "attached_descriptors": shaped(KNOWN[0], attached=1) + shaped(KNOWN[1], attached=3)
    + shaped(STAGED[0], attached=6),
    "oversized": session(*KNOWN) + shaped(STAGED[0], oversized=True),
}


if __name__ == "__main__":
    write_seeds(SEEDS, os.path.join(os.path.dirname(__file__), "keeper_corpus"))
