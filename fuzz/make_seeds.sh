#!/usr/bin/env bash
# Makes the seed corpora in fuzz/corpus/ from small valid inputs, with our
# own tools where there is one (tqb msg encode, tqb clip encode, tqb
# settings). Run from the repository root after building the ci preset:
#   bash fuzz/make_seeds.sh [path/to/tqb]
# Seeds are committed; this script only says where they came from. Inputs of
# faults found (crash-*, property-*) are kept beside them by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
tqb="${1:-build/ci/tools/tqb/tqb}"
corpus=fuzz/corpus
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
app=6f1d2c3b-4a59-4e8f-9d7c-0b1a2e3f4d5c
repos=0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d

# message_fuzz: a flag byte (bit 0 validate only, bit 1 same repository,
# bit 2 a time stamp in the future), then the message.
mkdir -p $corpus/message_fuzz
message() {  # flags name json
  printf "$1" > "$corpus/message_fuzz/$2"
  echo "$3" | "$tqb" msg encode >> "$corpus/message_fuzz/$2"
}
message '\x00' empty "{\"app\":\"$app\",\"repos\":\"$repos\"}"
message '\x00' one_record "{\"app\":\"$app\",\"repos\":\"$repos\",\"container\":\"12\",\"version\":\"3\",\"workarea\":\"7\",\"echo\":42,\"records\":[{\"element\":\"1001\",\"type\":\"12\",\"op\":1}]}"
message '\x02' two_records "{\"app\":\"$app\",\"repos\":\"$repos\",\"container\":\"-1234567890123456789012345678901234567\",\"records\":[{\"element\":\"5\",\"second\":\"6\",\"aux\":\"7\",\"extra1\":\"8.25\",\"extra2\":\"-9\",\"type\":\"3\",\"typeName\":\"  Klasse mit Blanks  \",\"op\":4},{\"element\":\"99999999999999999999999999999999999999\",\"typeName\":\"$(printf 'N%.0s' $(seq 240))\",\"op\":99}]}"
message '\x01' validate_three "{\"app\":\"$app\",\"repos\":\"$repos\",\"echo\":99999999,\"records\":[{\"element\":\"1\"},{\"element\":\"2\"},{\"element\":\"3\"}]}"

# clipboard_fuzz: chunks of a format selector, a 16-bit little-endian length
# and the payload, from what tqb clip encode publishes.
mkdir -p $corpus/clipboard_fuzz
clip() {  # name json [--delayed]
  echo "$2" | "$tqb" clip encode ${3:-} > "$tmp/clip.json"
  python3 - "$tmp/clip.json" "$corpus/clipboard_fuzz/$1" <<'PY'
import json, struct, sys
order = ["CONNECT", "CONTAINER", "CONFIG", "WORKAREA", "SESSION:", "TOOL", "ELEMLIST", "", "Attr", "Klasse"]
out = b""
for f in json.load(open(sys.argv[1]))["formats"]:
    suffix = f["name"][len("VORKEL-ARB/5000:"):]
    if suffix.startswith("SESSION:"):
        suffix = "SESSION:"
    if suffix not in order:
        continue
    payload = bytes.fromhex(f["hex"])
    out += bytes([order.index(suffix)]) + struct.pack("<H", len(payload)) + payload
open(sys.argv[2], "wb").write(out)
PY
}
clip context_only '{"connect":"db1","tool":"modeler","container":["12","3"],"config":["4","1"],"workarea":"7"}'
clip two_types '{"connect":"db1","tool":"modeler","container":["12","3"],"workarea":"7","elements":[{"element":"1","type":"5","text":"t1"},{"element":"2","second":"9","typeName":"Attr","text":"t2"},{"element":"3","typeName":"Klasse","extra1":"4","extra2":"-5.5","text":""}]}'
clip same_ids '{"elements":[{"element":"1","type":"5","text":"first"},{"element":"1","type":"5","text":"later"},{"element":"1","second":"2","type":"5"}]}' --delayed

# reg_text_fuzz: a hive tqb settings writes, and files from the format's
# description (a Windows UTF-16 export, keys near the nesting limit).
mkdir -p $corpus/reg_text_fuzz
export TQB_USER_HIVE="$tmp/user.reg" TQB_MACHINE_HIVE="$tmp/machine.reg"
"$tqb" settings set 'SOFTWARE\VORKEL\TOOLS\MAVLET61' BroadcastLocalPort 53927 -t dword
"$tqb" settings set 'SOFTWARE\VORKEL\TOOLS\ARB5_72' BROADCAST_team 'alpha,beta'
"$tqb" settings set 'SOFTWARE\VORKEL\TOOLS\ARB5_72' '@' 'default "quoted" \ text'
"$tqb" settings set 'SOFTWARE\VORKEL\Bin' key 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef -t binary
cp "$TQB_USER_HIVE" $corpus/reg_text_fuzz/written_by_tqb.reg
python3 - $corpus/reg_text_fuzz <<'PY'
import sys
d = sys.argv[1] + "/"
t = ("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vorkel\\Tools\\MAVLET61]\r\n"
     "\"BroadcastLocalPort\"=dword:0000d2a8\r\n@=\"Gr\u00fc\u00dfe\"\r\n\"Key\"=hex:01,23,45,\\\r\n  ef,ff\r\n"
     "\"Search\"=hex(2):25,00,50,00,00,00\r\n\"Hosts\"=hex(7):61,00,00,00,00,00\r\n\"Gone\"=-\r\n\r\n"
     "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Old]\r\n; comment\r\n")
open(d + "windows_utf16.reg", "wb").write(b"\xff\xfe" + t.encode("utf-16-le"))
open(d + "forty_levels.reg", "w").write("REGEDIT4\n\n[HKEY_CURRENT_USER" + "\\k" * 40 + "]\n\"v\"=\"x\"\n"
                                        "[-HKEY_CURRENT_USER" + "\\k" * 20 + "]\n")
open(d + "one_level_too_deep.reg", "w").write("REGEDIT4\n\n[HKEY_CURRENT_USER" + "\\a" * 513 + "]\n")
PY

# notifier_fuzz: NOTIFIER values as tqb repo init writes them, and the forms
# the binding must read.
mkdir -p $corpus/notifier_fuzz
printf '(HOST=127.0.0.1)(PORT=53927)' > $corpus/notifier_fuzz/local
printf '(HOST="nats.example.org")(PORT=4222)' > $corpus/notifier_fuzz/quoted
printf "(HOST='[fe80::1]')(PORT=777xyz)" > $corpus/notifier_fuzz/ipv6_trailing
printf '(HOST=alice:s3cret@10.9.9.9)(PORT=4222)' > $corpus/notifier_fuzz/user_in_host
printf '(HOST=)(PORT=4222)' > $corpus/notifier_fuzz/empty_host

# parts_fuzz: scripts of operations (see the harness): four texts' sizes,
# then parts in order, out of order and repeated, and clock steps.
mkdir -p $corpus/parts_fuzz
python3 - $corpus/parts_fuzz <<'PY'
import struct, sys
d = sys.argv[1] + "/"
sizes = struct.pack("<8H", 1000, 300, 10, 10, 0, 1, 2999, 1000)
def part(text, index): return bytes([text]) + struct.pack("<H", index)
open(d + "in_order", "wb").write(sizes + b"".join(part(0, i) for i in range(4)) + part(1, 0))
open(d + "shuffled_repeated", "wb").write(sizes + part(3, 2) + part(3, 0) + part(3, 0) + bytes([250, 15]) + part(3, 1))
hdr = b"r1 0 1 5 5"
open(d + "raw_whole", "wb").write(sizes + bytes([200, len(hdr)]) + hdr + struct.pack("<H", 5) + b"hello")
PY
# tqb_json_fuzz: a command byte (0 msg encode, 1 clip encode, 2 clip
# decode, 3 clip encode --delayed), then the JSON on standard input.
mkdir -p $corpus/tqb_json_fuzz
json() { printf "$1" > "$corpus/tqb_json_fuzz/$2"; printf '%s' "$3" >> "$corpus/tqb_json_fuzz/$2"; }
json '\x00' msg_two_records "{\"app\":\"$app\",\"repos\":\"$repos\",\"container\":\"12\",\"echo\":7,\"records\":[{\"element\":\"1\",\"type\":5,\"typeName\":\"Gr\u00fc\u00dfe\",\"op\":2},{\"element\":\"-2.5\",\"second\":null,\"op\":4}]}"
json '\x00' msg_no_uuid '{"records":[{"element":"1"}]}'
json '\x01' clip_encode '{"connect":"db1","tool":"modeler","container":["12","3"],"config":["4",null],"workarea":"7","elements":[{"element":"1","type":"5","text":"t1"},{"element":"2","typeName":"Attr"}]}'
json '\x03' clip_encode_delayed '{"connect":"","elements":[{"element":"1","second":"2","type":"5","extra1":"3","extra2":"4","text":"x"}]}'
printf '\x02' > $corpus/tqb_json_fuzz/clip_decode
echo '{"connect":"db1","tool":"t","elements":[{"element":"1","type":"5","text":"t1"}]}' | "$tqb" clip encode >> $corpus/tqb_json_fuzz/clip_decode

echo "seeds made"
