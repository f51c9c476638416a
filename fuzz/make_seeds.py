#!/usr/bin/python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/, from the tests' fixtures.

The corpora are checked in; this script shows where each seed comes from and writes them again
after a fixture changed. Inputs that made a target fail are kept beside the seeds as finding-*.
"""
import base64
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "unit", "parts"))
import zip_fixtures  # noqa: E402  (tests/unit/parts/zip_fixtures.py)
from zip_fixtures import BZIP2, DEFLATE, STORED, UNKNOWN, ZSTD, directory, entry  # noqa: E402

# The manifest of the deployment tests: one placeholder per record.
MANIFEST = {
    "deviceName": "dev",
    "buildId": "b1",
    "registry": {"host": "h", "username": "u", "password": "p"},
    "program": {"id": "p1", "name": "Program", "bundleUrl": "https://b/x.zip", "imageName": "img:1"},
    "accessibility": {"isVisibleOnDeviceAppScreen": True, "deviceScreenAppUrl": "http://x", "appIcon": "i.png"},
}
MANIFEST_TEXT = json.dumps(MANIFEST, separators=(",", ":"))


def envelope(message_id, payload):
    return json.dumps({"messageId": message_id, "payload": base64.b64encode(payload.encode()).decode()})


def frame(kind, data):
    return bytes([kind, 0, 0, 0]) + struct.pack(">I", len(data)) + data


def seeds():
    s = {}
    s["envelope"] = {
        "deploy-advise": envelope("m1", json.dumps({"type": "deploy:advise", "data": MANIFEST})),
        "start-program": envelope("m2", '{"type":"request:start-program","data":{"programId":"p1"}}'),
        "stop-program-array": envelope("m3", '{"type":"request:stop-program","data":["p1"]}'),
        "remove-program": envelope("m4", '{"type":"request:remove-program","data":{"programId":"p1"}}'),
        "overview-extra-members": '{"messageId":"m5","payload":"' +
        base64.b64encode(b'{"type":"request:program-overview"}').decode() +
        '","publishTime":"x","key":{"a":[1,2]},"x":1,"x":2}',
        "repeated-message-id": '{"messageId":"m1","payload":"e30=","messageId":"m2"}',
        "payload-repeated-data": '{"type":"deploy:advise","data":{"a":1,"a":2},"d\\u0061ta":[1, "]}\\""]}',
        "payload-not-utf8": '{"messageId":"m6","payload":"//4="}',
    }
    s["manifest"] = {
        "complete": MANIFEST_TEXT,
        "null-optionals": MANIFEST_TEXT.replace('"http://x"', "null").replace('"i.png"', "null"),
        "unknown-keys": MANIFEST_TEXT.replace('{"deviceName"',
                                              '{"extra":{"a":1,"a":2},"more":[1,{"x":null}],"deviceName"'),
        "registry-key-twice": MANIFEST_TEXT.replace('"host":"h"', '"host":"h","host":"h"'),
        "record-twice": MANIFEST_TEXT.replace('"registry":',
                                              '"registry":{"host":"h","username":"u","password":"p"},"registry":'),
    }
    s["config"] = {
        "plain": '"new device"\nagent_id: "0042"\nagent_secret: s3cr3t\nhttp_port: 8080\ndevice_name: old\n',
        "types-and-comments": '8080\n# comment\nagent_id: "0042"\nagent_secret: s3cr3t\nflag: yes\nquoted_yes: "yes"\n'
        'nested:\n  list: [1, "2", null]\nnothing: null\ndevice_name: old\n',
        "empty-file": '"name with \\"quotes\\" and \\n"\n',
        "port-as-text": 'dev\nhttp_port: "8080"\nagent_id: a\nagent_secret: ~\n',
        "flow-map": '"x"\n{agent_id: 12345, agent_secret: true, device_name: 1.50}\n',
    }
    grant = {
        "url": "wss://h:1/p?t=1", "channelName": "n", "channelType": {"type": "program-log-channel", "programId": "p1"}
    }
    s["channel_grants"] = {
        "one-grant": "application/json\n" + json.dumps([grant]),
        "empty-list": "application/json\n[]",
        "grant-missing-type": "application/json\n" + json.dumps([{"url": "wss://h", "channelName": "n"}]),
        "latin1-refusal": b"text/plain; charset=ISO-8859-1\ncaf\xe9",
        "utf16-bom": b"text/plain\n\xff\xfeh\x00i\x00",
        "odd-charset": b"text/plain; charset=\"../../tmp/x\"\ncaf\xe9",
    }
    s["engine_answers"] = {
        "container-list": json.dumps([{
            "Id": "a-id", "Names": ["/a"], "State": "running", "Created": 1700000000,
            "Labels": {"qrv.app.appName": "a", "qrv.app.isVisible": "true"}
        }, {"Id": "b-id", "Names": None, "State": "exited", "Created": 1, "Labels": None}]),
        "inspection": json.dumps(
            {"Id": "a-id", "State": {"Running": True, "Status": "running"}, "Config": {"Tty": False,
                                                                                       "Image": "img:1"}}),
        "create-answer": json.dumps({"Id": "c-id", "Warnings": ["w"]}),
        "error-body": '{"message":"No such container: x"}\n',
        "pull-progress": '{"status":"Pulling from library/img","id":"1"}\r\n'
        '{"status":"Downloading","progressDetail":{"current":1,"total":2},"id":"1"}\n\n'
        '{"status":"Status: Downloaded newer image for img:1"}',
        "pull-error": '{"status":"Pulling"}\n{"errorDetail":{"message":"manifest unknown"},"error":"manifest unknown"}\n',
        "version-line": "1.41\n[]",
    }
    s["log_stream"] = {
        "two-frames": b"\x03" + frame(1, b"2024-05-01T12:00:00.000000001Z hello\n") + frame(2, b"err\n"),
        "empty-frame": b"\x00" + frame(1, b"") + frame(0, b"in"),
        "cut-in-a-frame": b"\x05" + frame(1, b"whole\n") + frame(2, b"cut short")[:-3],
        "console-kind": b"\x01" + frame(7, b"console\n"),
        "too-large": b"\x02" + b"\x01\x00\x00\x00\x7f\xff\xff\xff",
    }
    s["log_record"] = {
        "utc-nanos": "2024-05-01T12:00:00.123456789Z\n1714564740123456\nhello",
        "offset": "2024-05-01T14:00:00.5+02:00\n+1714564800500000\nx",
        "before-epoch": "1969-12-31T23:59:59.5Z\n-1000001\n",
        "far-future": "9999-12-31T23:59:59Z\n0\nfar",
        "lowercase-space": "2024-02-29 23:59:59z\n-\nbad \xff",
        "escapes": '1970-01-01T00:00:00Z\n0\nq"\\\t\r\b\f\x01 \xc3\xa9',
    }
    s["log_positions"] = {
        "one-program": '{"last_position":{"fuzz-program":{"timestamp":"1714564740123456"}},"refresh_tailing":false}',
        "refresh": '{"last_position":{"a":{"timestamp":"-5"},"b":{"timestamp":"x"}},"refresh_tailing":true}',
        "empty": '{"last_position":{},"refresh_tailing":false}',
        "wrong-type": '{"last_position":{"a":{"timestamp":5}},"refresh_tailing":false}',
    }
    s["utf8"] = {
        "mixed": "h\u00e9llo \u20ac \U0001F600".encode(),
        "overlong-and-surrogate": b"\xc0\xaf \xed\xa0\x80 \xe0\x80\xaf",
        "beyond-and-cut": b"\xf4\x90\x80\x80 \xf0\x9f\x98",
        "stray-continuations": b"\x80\xbf\xfe\xff",
    }
    s["base64"] = {
        "canonical": "eyJ0eXBlIjoieCJ9",
        "padded": "e30=",
        "spare-bits": "e31=",
        "url-safe": "e-0_",
    }
    return s


def zip_seeds(folder):
    """Small versions of the bundle tests' archives."""
    text = b"".join(b"line %02d\n" % i for i in range(20))
    p = lambda name: os.path.join(folder, name)
    zip_fixtures.write_zip(p("methods.zip"), [
        entry("stored.txt", text, STORED),
        entry("deflate.txt", text, DEFLATE),
        entry("bzip2.txt", text, BZIP2),
        entry("zstd.txt", text, ZSTD),
        entry("empty.txt", b"", STORED)
    ])
    zip_fixtures.write_zip(p("zip64.zip"), [entry("a.txt", text, DEFLATE)], zip64=True)
    zip_fixtures.write_zip(
        p("encrypted.zip"),
        [entry("first.txt", b"first"),
         entry("secret.txt", b"\x00" * 12 + b"ciphertext", STORED, flags=0x1, crc=0)])
    zip_fixtures.write_zip(p("unknown_method.zip"), [entry("odd.bin", b"odd", UNKNOWN)])
    zip_fixtures.write_zip(p("traversal.zip"), [
        entry("../x", b"up"),
        entry("/etc/x", b"absolute"),
        entry("a/../../x", b"climbs"),
        entry("a/../b", b"b"),
        entry("./c.txt", b"c"),
        entry("d/./e/../f.txt", b"f")
    ])
    zip_fixtures.write_zip(p("nested.zip"), [
        directory("d/"),
        entry("d/s/f.txt", b"deep"),
        directory("d/s/"),
        entry("back\\slash.txt", b"one name"),
        entry("ünïcödé/fïlé.txt", b"utf8")
    ])
    zip_fixtures.write_zip(p("duplicates.zip"), [entry("same.txt", b"first"), entry("same.txt", b"second", DEFLATE)])
    zip_fixtures.write_zip(p("empty.zip"), [])
    zip_fixtures.write_zip(p("bad_crc.zip"), [entry("bad.txt", b"payload", crc=0x12345678)])
    zip_fixtures.write_zip(p("wrong_size.zip"), [entry("short.txt", b"short", DEFLATE, usize=50)])
    zip_fixtures.write_zip(p("metadata.zip"), [
        entry("link", b"target.txt", mode=0o120777),
        entry("up", b"../../outside", mode=0o120777),
        entry("locked.txt", b"no permission bits", mode=0o100000),
        entry("setuid.sh", b"#!/bin/sh\n", mode=0o104755)
    ])


def main():
    corpus = os.path.join(HERE, "corpus")
    for target, files in seeds().items():
        os.makedirs(os.path.join(corpus, target), exist_ok=True)
        for name, content in files.items():
            with open(os.path.join(corpus, target, name), "wb") as f:
                f.write(content if isinstance(content, bytes) else content.encode())
    os.makedirs(os.path.join(corpus, "zip"), exist_ok=True)
    zip_seeds(os.path.join(corpus, "zip"))


if __name__ == "__main__":
    main()
