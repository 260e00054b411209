#!/usr/bin/env python3
"""Writes the seed corpora under corpus/<target>/ (run from anywhere).

The seeds are ordinary inputs each target's handler sees from a well-behaved
peer, laid out as the target reads its input. Inputs that once crashed a
target are kept beside them under names starting with "regression-" and are
not written by this script.
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def crc16_x25(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc ^ 0xFFFF


def frame(sync, status=0, wrench=(1.5, -2.25, 9.81, 0.125, -0.5, 0.03125), timestamp=123456,
          temperature=31.5, extra=None):
    body = struct.pack("<H6fIf", status, *wrench, timestamp, temperature)
    if extra is not None:
        body += struct.pack("<6f", *extra)
    return bytes([sync]) + body + struct.pack("<H", crc16_x25(body))


COMPACT = frame(0xAA)
EXTENDED = frame(0xAB, extra=(0.1, 0.2, 9.8, 0.01, 0.02, 0.03))
# A wrench whose bytes hold the sync byte and line feeds, as a noisy sensor's do.
NOISY = frame(0xAA, wrench=(struct.unpack("<f", b"\xaa\x0a\xaa\x3f")[0], -1.0, 0.0, 2.0, 3.0, 4.0),
              temperature=struct.unpack("<f", b"\xaa\xaa\x0a\x42")[0])


def write(target, name, data):
    path = os.path.join(CORPUS, target)
    os.makedirs(path, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(path, name), "wb") as out:
        out.write(data)


def wrench(value=0.0):
    return {k: value for k in ("fx", "fy", "fz", "tx", "ty", "tz")}


def configurations():
    newer = {"app_mode": 1, "app_submode": 9, "wrench_offset": wrench(0.5),
             "temperature_coefficients": wrench(-0.25)}
    yield "tarvo_binary", {"communication_interface_name": "Tarvo_Binary",
                           "communication_interface_params": {"com_port": "/dev/ttyACM0",
                                                              "baudrate": 2000000},
                           "driver_operation_params": {"runtime_verbosity": True},
                           "product_name": "", "serial_number": "",
                           "sensor_operation_params": newer}
    yield "gen0", {"communication_interface_name": "Tarvo_Binary_gen0",
                   "communication_interface_params": {"com_port": "/dev/ttyUSB0",
                                                      "baudrate": 460800, "extra": 1},
                   "product_name": "HGN-TK7V-USB-UB", "serial_number": "42", "is_tk7v": True,
                   "sensor_operation_params": {"sinc_length": 4, "wrench_offset": wrench()}}
    yield "socket", {"communication_interface_name": "Tarvo_Socket",
                     "communication_interface_params": {"sensor_ip_address": "127.0.0.2"},
                     "product_name": "p", "serial_number": "s",
                     "driver_operation_params": {"runtime_verbosity": False, "x": 0},
                     "sensor_operation_params": {"app_mode": 2, "app_submode": 31}}
    yield "coe", {"communication_interface_name": "CANopen_over_EtherCAT",
                  "communication_interface_params": {"network_interface": "eth0"},
                  "product_name": "p", "serial_number": "s",
                  "sensor_operation_params": {"app_mode": 0.5, "app_submode": True}}
    yield "coe_gen0", {"communication_interface_name": "CANopen_over_EtherCAT_gen0",
                       "communication_interface_params": {"network_interface": "sim0"},
                       "product_name": "p", "serial_number": "s",
                       "sensor_operation_params": {"sinc_length": 1e2,
                                                   "wrench_offset": wrench(1e39)}}


def main():
    for name, config in configurations():
        text = json.dumps({"driver_config": config}, indent=4)
        write("fuzz_driver_configuration", name, text)
        # Runtime template: port text, template, then sub-mode and port flag bytes.
        write("fuzz_runtime_config", name, b"/dev/ttyACM3\\ " + text.encode() + b"\x09\x01")
    write("fuzz_driver_configuration", "trailing_text", '{"driver_config": {}} trailing')
    write("fuzz_runtime_config", "no_port", b'{"driver_config": null}\x06\x00')

    # First-generation replies: text, then chunk sizes and the awaited
    # acknowledgement's number, read from the end.
    parameter_line = "p,0,1,12345,0,HGN-FT-USB-UB,1.0.2\r\nr,0,p,0\r\n"
    write("fuzz_gen0_reply", "parameters", parameter_line.encode() + bytes([64, 7, 64, 2]))
    write("fuzz_gen0_reply", "run_ack", b"\x00\xaar,0,R,0\r\n" + bytes([3, 5, 0]))
    write("fuzz_gen0_reply", "short_line", b"p,0,1,2\r\np,0,,,,TK7V,\r\n" + bytes([64, 2]))

    # Datagrams: bytes, then expected-source choice, frame size, address, family.
    tail = bytes([0]) + bytes([0]) + bytes([0x02, 0x00, 0x00, 0x7F]) + bytes([2])
    write("fuzz_datagram_check", "compact", COMPACT + tail)
    write("fuzz_datagram_check", "extended",
          EXTENDED + bytes([0, 1, 0x02, 0x00, 0x00, 0x7F, 2]))
    write("fuzz_datagram_check", "short", COMPACT[:20] + tail)
    write("fuzz_datagram_check", "other_source", COMPACT + bytes([1, 0, 9, 0, 0, 10, 2]))

    # SDO replies: the text (ended by a backslash pair), then the serial number bytes.
    write("fuzz_coe_sdo_reply", "names", b"HGN-FT-ECAT-0001\\ " + struct.pack("<I", 3141))
    write("fuzz_coe_sdo_reply", "long_text", b"x" * 70 + b"\\ " + b"\x01\x02")

    # Process images of the newer sensor (58 bytes) and the first generation (77).
    newer = struct.pack("<H6fIf6f", 0, 1.0, 2.0, 3.0, 0.1, 0.2, 0.3, 987654, 30.0,
                        0.0, 0.0, 9.8, 0.01, 0.02, 0.03)
    write("fuzz_coe_process_image", "newer", newer)
    gen0 = bytes([0, 1, 0, 0, 0]) + struct.pack("<6f", 1, 2, 3, 4, 5, 6) + bytes(2)
    gen0 += struct.pack("<3f", 0, 0, 1) + bytes(1) + struct.pack("<3f", 10, 20, 30) + bytes(1)
    gen0 += struct.pack("<f", 35.0)
    gen0 += bytes(77 - len(gen0)) + struct.pack("<I", 2000)
    write("fuzz_coe_process_image", "gen0", gen0)

    # The legacy loop's port stream.
    write("fuzz_legacy_frame_loop", "clean", COMPACT * 4)
    write("fuzz_legacy_frame_loop", "noisy_midframe", COMPACT[11:] + NOISY * 3 + COMPACT)
    bad_crc = COMPACT[:-1] + bytes([COMPACT[-1] ^ 1])
    lost = bytes([0x55]) + COMPACT[1:]
    write("fuzz_legacy_frame_loop", "errors", COMPACT * 2 + bad_crc + COMPACT + lost + COMPACT * 2)
    write("fuzz_legacy_frame_loop", "garbage", bytes(range(256)) + COMPACT * 2)

    # XML-RPC request bodies.
    def call(method, *params):
        body = "".join("<param><value>%s</value></param>" % p for p in params)
        return ('<?xml version="1.0"?><methodCall><methodName>%s</methodName>'
                "<params>%s</params></methodCall>" % (method, body))
    six = ["<double>%g</double>" % v for v in (1, -2, 3.5, 0, 1e-3, 7)]
    write("fuzz_xmlrpc_request", "get_title", call("get_title"))
    write("fuzz_xmlrpc_request", "set_title", call("set_title", "<string>Arm &amp; sensor</string>"))
    write("fuzz_xmlrpc_request", "set_bias", call("set_bias", *six))
    write("fuzz_xmlrpc_request", "set_output", call("set_output", *six))
    write("fuzz_xmlrpc_request", "set_bias_short", call("set_bias", *six[:5]))
    write("fuzz_xmlrpc_request", "get_sample_freq", call("get_sample_freq"))
    write("fuzz_xmlrpc_request", "configure_sensor", call("configure_sensor", "<double>250</double>"))
    write("fuzz_xmlrpc_request", "enable_filter",
          call("enable_filter", "<boolean>1</boolean>", "<int>3</int>"))
    write("fuzz_xmlrpc_request", "is_running", call("is_running"))
    write("fuzz_xmlrpc_request", "nested", call("set_title", "<array><data><value><array><data>"
                                                "<value><i4>1</i4></value></data></array></value>"
                                                "</data></array>"))
    write("fuzz_xmlrpc_request", "multicall", call(
        "system.multicall", "<array><data><value><struct><member><name>methodName</name>"
        "<value><string>get_title</string></value></member><member><name>params</name>"
        "<value><array><data></data></array></value></member></struct></value></data></array>"))


    # Register replies: text, then chunk sizes (two bytes each) and the command
    # choice, read from the end.
    def chunks(*sizes):
        out = b""
        for size in reversed(sizes):
            out += struct.pack(">H", size - 1)
        return out
    write("fuzz_register_reply", "read_text",
          b"\xaa\x0a\x0arh,0,48474e2d46542d555342\r\n" + chunks(7, 40) + b"\x01")
    write("fuzz_register_reply", "write_echo",
          b"wh,2,0,2\nwh,0,00000002\r\n" + chunks(3, 3, 30) + b"\x00")
    write("fuzz_register_reply", "status_code",
          b"junk rh,1,\nrh,12,0\nrh,0,\n" + chunks(20, 20) + b"\x01")

    # Frame streams: payloads and chunk sizes; then, from the end, corruption
    # switch, corruption mask, frame count, tail length and kind.
    def stream(kind, tail, count, payloads, chunk_sizes=b"", mask=0, corrupt=False):
        end = bytes([0 if corrupt else 1]) + struct.pack(">Q", mask)
        end += bytes([count - 1, tail, kind])
        return payloads + chunk_sizes + end
    temperature_sync = struct.pack("<f", struct.unpack("<f", b"\xaa\xaa\xaa\x41")[0])
    compact_payload = frame(0xAA, temperature=struct.unpack("<f", temperature_sync)[0])[1:35]
    extended_payload = EXTENDED[1:59]
    write("fuzz_serial_frame_reader", "compact", stream(0, 0, 8, compact_payload * 8))
    write("fuzz_serial_frame_reader", "extended", stream(1, 0, 4, extended_payload * 4, b"\x10\x3c"))
    write("fuzz_serial_frame_reader", "gen0", stream(2, 0, 6, NOISY[1:35] * 6))
    write("fuzz_serial_frame_reader", "bad_crc",
          stream(0, 0, 8, compact_payload * 8, mask=0b00100100, corrupt=True))
    write("fuzz_serial_frame_reader", "regression-sync-valued-temperature-midframe",
          stream(0, 11, 10, compact_payload * 11, b"\x05\x24\x24\x24"))

    # RTDE set-up replies.
    def reply(kind, payload):
        return struct.pack(">H", len(payload) + 3) + kind + payload
    write("fuzz_rtde_setup_reply", "accepted", reply(b"I", b"\x01VECTOR6D"))
    write("fuzz_rtde_setup_reply", "refused", reply(b"I", b"\x00NOT_FOUND"))
    write("fuzz_rtde_setup_reply", "in_use", reply(b"I", b"\x02IN_USE"))
    write("fuzz_rtde_setup_reply", "message", reply(b"M", b"\x03hello") + reply(b"I", b"\x01X"))
    write("fuzz_rtde_setup_reply", "oversize", reply(b"I", b"\x01" + b"D" * 297))
    write("fuzz_rtde_setup_reply", "too_small", b"\x00\x02I")
    write("fuzz_rtde_setup_reply", "cut_short", reply(b"I", b"\x01VECTOR6D")[:6])


if __name__ == "__main__":
    main()
