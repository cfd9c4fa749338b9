"""Encoders and parsers checked against the byte examples of the protocol documents."""
from __future__ import annotations

from tdsserver import login as login7
from tdsserver import prelogin
from tdsserver import tokens as tk
from tdsserver.collation import lookup
from tdsserver.results import Column, SqlType
from tdsserver.wiretypes import V72, TypeMapper

V74 = 0x74000004


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


def test_sql_batch_response_example():
    # COLMETADATA of varchar(3) 'bar', ROW 'foo', DONE with COUNT 1 after a SELECT
    codec = TypeMapper(V74).codec(Column("bar", SqlType("varchar", length=3)))
    assert codec.type_info == h("A7 03 00 09 04 D0 00 34")
    meta = tk.colmetadata([codec], V74)
    assert meta[:3] == h("81 01 00") and meta[-7:] == h("03 62 00 61 00 72 00")
    assert tk.RowEncoder([codec], V74).encode(("foo",)) == h("D1 03 00 66 6F 6F")
    assert tk.done(0, 1, V74, curcmd=0xC1) == h("FD 10 00 C1 00 01 00 00 00 00 00 00 00")


def test_login_response_envchange_examples():
    assert tk.envchange_str(tk.ENV_DATABASE, "master", "master") == h(
        "E3 1B 00 01 06 6D 00 61 00 73 00 74 00 65 00 72 00 06 6D 00 61 00 73 00 74 00 65 00 72 00")
    assert tk.envchange_bytes(tk.ENV_COLLATION, lookup(None).wire, b"") == h("E3 08 00 07 05 09 04 D0 00 34 00")
    assert tk.envchange_str(tk.ENV_LANGUAGE, "us_english", "") == h(
        "E3 17 00 02 0A 75 00 73 00 5F 00 65 00 6E 00 67 00 6C 00 69 00 73 00 68 00 00")
    assert tk.envchange_str(tk.ENV_PACKETSIZE, "4096", "4096") == h(
        "E3 13 00 04 04 34 00 30 00 39 00 36 00 04 34 00 30 00 39 00 36 00")
    text = "Changed database context to 'master'."
    assert tk.message(False, 5701, 2, 0, text, "", "", 0, V72) == (
        h("AB 58 00 45 16 00 00 02 00 25 00") + text.encode("utf-16-le") + h("00 00 00 00 00 00"))


def test_prelogin_request_example_parses():
    req = prelogin.parse(h("00 00 1A 00 06 01 00 20 00 01 02 00 21 00 01 03 00 22 00 04 04 00 26 00"
                           "01 FF 09 00 00 00 00 00 01 00 B8 0D 00 00 01"))
    assert req.options[prelogin.VERSION] == h("09 00 00 00 00 00")
    assert req.encryption == prelogin.ENCRYPT_ON
    assert req.instance == ""
    assert req.options[prelogin.THREADID] == h("B8 0D 00 00")
    assert req.mars == 1


def test_password_scrambling_round_trips():
    for pw in ("", "a", "Tessaly-Test-Pw1", "пароль-日本"):
        raw = pw.encode("utf-16-le")
        assert login7.deobfuscate(login7.obfuscate(raw)) == raw
    # 'a' = 61 00: swap nibbles -> 16 00, XOR A5 -> B3 A5
    assert login7.obfuscate(b"a\x00") == h("B3 A5")
