#!/usr/bin/env python3
"""Writes the seed corpus of every harness into corpus/<harness>/.

Each seed follows the input layout documented at the top of its harness:
well-formed frames, messages and requests as the real peers send them,
plus a few malformed ones. Run from this directory; the output is
committed, so this only needs running when a layout changes. Triple DES for
the password-reset seeds comes from the openssl command.
"""
import os
import struct
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def write(harness, name, data):
    d = os.path.join(HERE, "corpus", harness)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(data))


def sized(b):
    return struct.pack(">H", len(b)) + bytes(b)


def hid_frame(seq, reply, frame_len=None):
    f = bytearray(23 + len(reply))
    f[0] = 0xAA
    fl = len(reply) + 3 if frame_len is None else frame_len
    f[2:4] = struct.pack("<H", fl)
    f[19] = seq
    f[20] = 0x12
    f[21:23] = struct.pack(">H", len(reply))
    f[23:] = reply
    return bytes(f)


def raw_frame(data):
    f = bytearray(20 + len(data))
    f[0] = 0xAA
    f[2:4] = struct.pack("<H", len(data))
    f[20:] = data
    return bytes(f)


def chunks(frame):
    """64-byte chunk reports (header + 63 data bytes) of a frame."""
    out = []
    n = (len(frame) + 62) // 63 or 1
    for k in range(n):
        part = frame[k * 63:(k + 1) * 63]
        head = len(part) | (0x80 if k == 0 else 0) | (0x40 if k == n - 1 else 0)
        out.append(bytes([head]) + part + bytes(63 - len(part)))
    return b"".join(out)


def tdes(key, data, decrypt=False):
    args = ["openssl", "enc", "-des-ede3", "-nopad", "-K", key.hex()]
    if decrypt:
        args.append("-d")
    return subprocess.run(args, input=data, capture_output=True, check=True).stdout


def hid_seeds():
    ok = bytes([0x01, 0x02]) + b"\x90\x00"
    write("hid_reply", "reply_ok", [0, 7] + list(struct.pack(">H", 256)) + list(sized(hid_frame(7, ok))))
    write("hid_reply", "stale_then_ok", [1, 9] + list(struct.pack(">H", 64)) +
          list(sized(hid_frame(8, ok)) + sized(hid_frame(9, ok))))
    write("hid_reply", "three_stale", [0, 3] + list(struct.pack(">H", 64)) +
          list(sized(hid_frame(1, ok)) * 3))
    write("hid_reply", "reply_too_long", [0, 5] + list(struct.pack(">H", 2)) + list(sized(hid_frame(5, ok))))
    write("hid_reply", "length_past_frame", [0, 5] + list(struct.pack(">H", 64)) +
          list(sized(hid_frame(5, ok)[:-2])))
    write("hid_reply", "frame_over_limit", [0, 5] + list(struct.pack(">H", 64)) +
          list(sized(hid_frame(5, ok, frame_len=1200))))
    write("hid_reply", "no_marker", [0, 0] + list(struct.pack(">H", 64)) + list(sized(b"\x00" * 30)))
    write("hid_reply", "raw_ok", [2, 0] + list(struct.pack(">H", 64)) + list(sized(raw_frame(b"\x11" * 40))))
    write("hid_reply", "raw_no_buffer", [6, 0] + list(struct.pack(">H", 0)) + list(sized(raw_frame(b"\x11" * 8))))
    write("hid_reply", "raw_truncated", [2, 0] + list(struct.pack(">H", 64)) + list(sized(raw_frame(b"\x11" * 40)[:30])))

    reply = bytes(range(100)) + b"\x90\x00"
    write("hid_transport", "chunked_seq0", [0] + list(struct.pack(">H", 512)) + list(chunks(hid_frame(0, reply))))
    write("hid_transport", "chunked_short_buffer", [0] + list(struct.pack(">H", 8)) +
          list(chunks(hid_frame(0, reply))))
    bad = bytearray(chunks(hid_frame(0, reply)))
    bad[0] = 0x3F | 0x80  # count past the data a chunk carries
    write("hid_transport", "chunk_count_63", [0] + list(struct.pack(">H", 512)) + list(bad))
    write("hid_transport", "chunked_raw", [2] + list(struct.pack(">H", 512)) + list(chunks(raw_frame(b"\x22" * 70))))
    write("hid_transport", "whole_seq0", [1] + list(struct.pack(">H", 512)) + list(hid_frame(0, reply)))
    write("hid_transport", "whole_raw", [3] + list(struct.pack(">H", 512)) + list(raw_frame(b"\x33" * 90)))
    write("hid_transport", "empty", [0, 0, 0])


def disk_frame(payload, length=None):
    n = len(payload) if length is None else length
    return bytes([0x12]) + struct.pack(">H", n) + payload


def disk_seeds():
    reply = bytes(range(16)) + b"\x90\x00"
    for mode, where in ((0, "service"), (1, "device")):
        write("disk_frame", where + "_ok", [mode, 0] + list(struct.pack(">H", 256)) + list(disk_frame(reply)))
        write("disk_frame", where + "_overrun", [mode, 0] + list(struct.pack(">H", 256)) +
              list(disk_frame(reply, 0x4000)))
        write("disk_frame", where + "_short", [mode, 0] + list(struct.pack(">H", 256)) + [0x12, 0, 1, 0x90])
        write("disk_frame", where + "_no_marker", [mode, 0] + list(struct.pack(">H", 256)) + list(b"\x13" * 20))
        write("disk_frame", where + "_small_buffer", [mode, 0] + list(struct.pack(">H", 4)) + list(disk_frame(reply)))
        write("disk_frame", where + "_check_condition", [mode, 3] + list(struct.pack(">H", 256)) +
              list(disk_frame(reply)))


DISK_PATH = b"usbstor#disk&ven_fuzz&prod_r5&rev_1.00#f1"


def iosvr_request(op_index, value=0, planned=b"", body=b"", flags=0):
    return bytes([op_index | flags]) + struct.pack(">I", value) + sized(planned) + sized(body)


def iosvr_seeds():
    apdu = bytes([0x80, 0xCA, 0, 0, 0])
    reply = disk_frame(b"\x01\x02\x90\x00")
    write("iosvr_request", "enumerate_r5", iosvr_request(0, body=b"r5\x00"))
    write("iosvr_request", "enumerate_unterminated", iosvr_request(0, body=b"x" * 40))
    write("iosvr_request", "open_send_receive_close",
          iosvr_request(1) + iosvr_request(3, body=apdu) + iosvr_request(4, planned=reply, body=b"\x00" * 64) +
          iosvr_request(2))
    write("iosvr_request", "open_transmit", iosvr_request(1) + iosvr_request(5, planned=reply, body=apdu))
    write("iosvr_request", "receive_overrun",
          iosvr_request(1) + iosvr_request(4, planned=disk_frame(b"\x90\x00", 3000), body=b"\x00" * 64))
    write("iosvr_request", "length_past_message",
          iosvr_request(1) + iosvr_request(3, value=0xFFFFFFFF, body=apdu, flags=0x10))
    write("iosvr_request", "raw_send_receive",
          iosvr_request(1) + iosvr_request(6, body=b"\xFE" + b"\x01" * 8 + b"\x00" * 15 + b"data") +
          iosvr_request(7, planned=b"\x12\x00\x02\x90\x00", body=b"\xFE" + b"\x02" * 8 + b"\x00" * 7))
    write("iosvr_request", "open_unknown_path", iosvr_request(1, body=b"/dev/sda\x00", flags=0x10))
    write("iosvr_request", "bad_handle", iosvr_request(3, value=77, body=apdu, flags=0x08))
    write("iosvr_request", "wrong_magic", iosvr_request(1, flags=0x20))
    write("iosvr_request", "unknown_op", iosvr_request(0, value=999, flags=0x40))
    write("iosvr_request", "raw_op_small_size", iosvr_request(0, value=1007, flags=0x40))
    write("iosvr_request", "raw_op_large_size", iosvr_request(0, value=0x10000 | 1007, flags=0x40))


def reset_seeds():
    main_key = bytes(range(1, 25))
    r = bytes(range(0x40, 0x50))
    n = bytes(range(0x60, 0x70))
    record = bytearray(128)
    record[0:16] = r
    record[16:32] = n
    record[32:32 + 8] = b"R5VT0001"
    record[64:64 + 9] = b"user info"
    record[96:96 + 19] = b"2026-01-02 03:04:05"
    inner = tdes(main_key, bytes(record) + b"\x80" + b"\x00" * 7)
    request_key = r + b"40718253"
    request = r + tdes(request_key, inner)
    pins = sized(b"admin123") + sized(b"newpin1")
    write("reset_codec", "request_ok", main_key + b"\x00" + pins + request)
    write("reset_codec", "request_wrong_key", bytes(24) + b"\x00" + pins + request)
    write("reset_codec", "request_short", main_key + b"\x00" + pins + request[:140])
    write("reset_codec", "request_long", main_key + b"\x00" + pins + request + b"\x00" * 128)
    write("reset_codec", "request_long_pins", main_key + b"\x00" + sized(b"a" * 20) + sized(b"b" * 20) + request)
    unterminated = bytearray(record)
    unterminated[32:64] = b"U" * 32
    unterminated[64:96] = b"I" * 32
    inner2 = tdes(main_key, bytes(unterminated) + b"\x80" + b"\x00" * 7)
    write("reset_codec", "request_unterminated_texts", main_key + b"\x00" + pins + r + tdes(request_key, inner2))
    r2 = bytes(range(0x90, 0xA0))
    response = r2 + tdes(r2 + r2[:8], bytes(152))
    write("reset_codec", "response_ok", main_key + b"\x01" + pins + response)
    write("reset_codec", "response_short", main_key + b"\x01" + pins + response[:100])
    write("reset_codec", "response_long", main_key + b"\x01" + pins + response + b"\x00" * 200)


def planned(skip, data, sw=0x9000):
    """A reply for the command `skip` commands after the previous planned one."""
    return bytes([skip]) + sized(bytes(data) + struct.pack(">H", sw))


# Commands of one run with default answers, in order: 0 device information
# (open), 1 device information, 2 random, 3-5 digest, 6-11 session key and
# cipher, 12-13 application, 14 PIN information, 15 extended information,
# 16-17 challenges, 18 verify, 19 file information, 20 read, 21 close
# application.
def command_seeds():
    write("command_reply", "defaults", b"")
    write("command_reply", "open_refused", planned(0, b"", 0x6A82))
    write("command_reply", "dev_info_short", planned(1, bytes(100)))
    write("command_reply", "dev_info_long", planned(1, bytes(2000)))
    write("command_reply", "random_short", planned(2, bytes(8)))
    write("command_reply", "digest_long", planned(5, bytes(300)))
    write("command_reply", "cipher_long", planned(10, bytes(1000)) + planned(0, bytes(1000)))
    write("command_reply", "pin_info_short", planned(14, b"\x06"))
    write("command_reply", "extended_info_long", planned(15, bytes(40)))
    write("command_reply", "pin_tries", planned(18, b"", 0x63C2))
    write("command_reply", "file_info_odd", planned(19, b"R5_SafeStorage" + bytes(3)))
    write("command_reply", "file_info_long", planned(19, bytes(64)))
    write("command_reply", "read_long", planned(20, bytes(2040)))
    write("command_reply", "bare_status_bytes", bytes([2]) + sized(b"\x90") + bytes([0]) + sized(b""))
    write("command_reply", "every_command_empty", b"".join(planned(0, b"") for _ in range(22)))


def plugin_seeds():
    reqs = {
        "version": '{"function":"QuibexGetVersion"}',
        "find": '{"function":"QuibexFindDevice"}',
        "uid": '{"function":"QuibexGetUID","keyIndex":1}',
        "open": '{"function":"QuibexOpen","keyUID":"FUZZ0001","passWd":"12345678","passWdType":1}',
        "read_user": '{"function":"QuibexReadUserStorage","keyUID":"FUZZ0001","offset":0,"inDataLen":64}',
        "write_user": '{"function":"QuibexWriteUserStorage","keyUID":"FUZZ0001","offset":4,"inData":"AAECAw=="}',
        "encrypt": '{"function":"QuibexEncrypt","keyUID":"FUZZ0001","method":1,"paddingType":1,"inData":"hello"}',
        "decrypt_bad_b64": '{"function":"QuibexDecrypt","keyUID":"FUZZ0001","inData":"@@@"}',
        "reset_response": '{"function":"QuibexGenResetpwdResponse","mainKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYX",'
                          '"request":"AAAA","SuperPin":"admin","newUpin":"1234"}',
        "user_info": '{"function":"QuibexSetUserInfo","keyUID":"FUZZ0001","openType":1,"label":"L","Url":"u",'
                     '"companyName":"c","remarks":"r","Tip":"t"}',
        "wrong_kinds": '{"function":"QuibexReadUserStorage","keyUID":7,"offset":"x","inDataLen":-1}',
        "long_uid": '{"function":"QuibexClose","keyUID":"' + "U" * 80 + '"}',
        "not_object": '["QuibexGetVersion"]',
        "broken": '{"function":"QuibexGetVersion",',
        "unknown": '{"function":"QuibexNothing"}',
    }
    for name, text in reqs.items():
        write("plugin_request", name, b"json=" + text.encode())
    write("plugin_request", "no_prefix", b'{"function":"QuibexGetVersion"}')

    write("json_members", "all_kinds", b"\x10" + b'{"function":"f","keyUID":"k","inData":"AAECAw==","inDataLen":12,'
          b'"offset":1.5,"random":"AA\\r\\nBB=="}')
    write("json_members", "wrong_kinds", b"\x01" + b'{"keyUID":[1],"inData":7,"inDataLen":-3,"offset":"x","random":{}}')
    write("json_members", "too_long_bytes", b"\x00" + b'{"inData":"AAECAwQFBgcI"}')
    write("json_members", "base64_text", b"\x00" + b"QUJDRA==")
    write("json_members", "base64_bad", b"\x00" + b"QU=JDRA")
    write("json_members", "huge_number", b"\x00" + b'{"offset":1e300,"inDataLen":4294967296}')


if __name__ == "__main__":
    hid_seeds()
    disk_seeds()
    iosvr_seeds()
    reset_seeds()
    command_seeds()
    plugin_seeds()
