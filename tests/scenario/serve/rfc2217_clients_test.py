"""`vcomsim serve`'s RFC 2217 server driven by pyserial's rfc2217:// client
and by a bare Telnet client, against a converter with a loopback plug.

    rfc2217_clients_test.py VCOMSIM CASE

runs one case on a vcomsim of its own and exits 0 when it holds.
"""

import os
import random
import re
import socket
import struct
import sys
import time

import serial

from serve_harness import BOUND_SECONDS, COM_PORT_OPTION, IAC, SB, SE, DO, WILL, TelnetClient, VcomsimServe

SET_BAUDRATE, SET_DATASIZE, SET_PARITY, SET_STOPSIZE, SET_CONTROL = 1, 2, 3, 4, 5
NOTIFY_MODEMSTATE, SET_MODEMSTATE_MASK, PURGE_DATA = 7, 11, 12


def open_pyserial(serve, **settings):
    return serial.serial_for_url(serve.url(), timeout=BOUND_SECONDS, **settings)


def wait_until(condition, what):
    deadline = time.monotonic() + BOUND_SECONDS
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("not within %d s: %s" % (BOUND_SECONDS, what))
        time.sleep(0.02)


def echo(port, data):
    port.reset_input_buffer()
    port.write(data)
    back = port.read(len(data))
    assert back == data, "echo of %d bytes came back as %d bytes, first difference at %s" % (
        len(data), len(back), next((i for i, (a, b) in enumerate(zip(data, back)) if a != b), len(back)))


def every_setting_is_answered_with_the_value_in_force(serve):
    client = TelnetClient(serve.port)
    for code, value, expected in [
        (SET_BAUDRATE, struct.pack(">I", 115200), struct.pack(">I", 115200)),
        (SET_BAUDRATE, struct.pack(">I", 0), struct.pack(">I", 115200)),
        (SET_DATASIZE, b"\x07", b"\x07"),
        (SET_DATASIZE, b"\x00", b"\x07"),
        (SET_PARITY, b"\x03", b"\x03"),
        (SET_PARITY, b"\x00", b"\x03"),
        (SET_STOPSIZE, b"\x02", b"\x02"),
        (SET_STOPSIZE, b"\x00", b"\x02"),
        (SET_CONTROL, b"\x03", b"\x03"),    # hardware flow control outbound
        (SET_CONTROL, b"\x00", b"\x03"),
        (SET_CONTROL, b"\x01", b"\x01"),
        (SET_CONTROL, b"\x08", b"\x08"),    # DTR on
        (SET_CONTROL, b"\x07", b"\x08"),
        (SET_CONTROL, b"\x0b", b"\x0b"),    # RTS on
        (SET_CONTROL, b"\x0a", b"\x0b"),
        (SET_CONTROL, b"\x05", b"\x05"),    # break on
        (SET_CONTROL, b"\x04", b"\x05"),
        (SET_CONTROL, b"\x06", b"\x06"),
        (PURGE_DATA, b"\x03", b"\x03"),
    ]:
        got = client.answer(code, value)
        assert got == expected, "command %d %r answered %r, expected %r" % (code, value, got, expected)
    client.close()


def all_byte_values_echo_through_the_loopback_plug_at_several_speeds(serve):
    everything = bytes(range(256))
    with open_pyserial(serve) as port:
        # The rates the converter's line-settings command can carry.
        for baud in (9600, 19200, 38400, 115200):
            port.baudrate = baud
            echo(port, everything * 4)


def rts_and_dtr_come_back_as_cts_and_dsr_notifications(serve):
    with open_pyserial(serve) as port:
        for on in (False, True, False):
            port.rts = on
            wait_until(lambda: port.cts == on, "CTS following RTS %s" % on)
            port.dtr = on
            wait_until(lambda: port.dsr == on and port.cd == on, "DSR and DCD following DTR %s" % on)


def break_and_purge_go_through_pyserial(serve):
    with open_pyserial(serve) as port:
        port.break_condition = True
        port.break_condition = False
        port.send_break(0.05)
        port.reset_input_buffer()
        port.reset_output_buffer()
        echo(port, b"still here")


def a_second_client_is_told_the_port_is_in_use_and_the_first_goes_on(serve):
    with open_pyserial(serve) as port:
        echo(port, b"first")
        second = TelnetClient(serve.port, take_option=False)
        second.wait_for(lambda: False if second.receive(0.5) else True, "the second connection to be closed")
        assert b"COM5 is in use" in second.data, second.data
        echo(port, b"first, still")


def a_client_that_vanishes_mid_transfer_leaves_the_port_as_it_was(serve):
    client = TelnetClient(serve.port)
    before = client.answer(SET_BAUDRATE, struct.pack(">I", 0))
    assert client.answer(SET_BAUDRATE, struct.pack(">I", 19200)) == struct.pack(">I", 19200)
    dtr_before = client.answer(SET_CONTROL, b"\x07")
    # The open port drives DTR and RTS, which the plug turns into CTS, DSR and
    # DCD; a client quick off the mark can ask before the status pipe has
    # reported them.
    lines_before = 0xB0
    wait_until(lambda: client.answer(NOTIFY_MODEMSTATE)[0] & 0xF0 == lines_before,
               "CTS, DSR and DCD on through the plug")
    client.answer(SET_CONTROL, b"\x09" if dtr_before == b"\x08" else b"\x08")
    client.send(bytes(range(256)) * 256)
    # Gone without a word, in the middle of the data: a reset, not a close.
    client.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()
    deadline = time.monotonic() + BOUND_SECONDS
    while True:
        try:
            after = TelnetClient(serve.port)
            baud = after.answer(SET_BAUDRATE, struct.pack(">I", 0))
            dtr = after.answer(SET_CONTROL, b"\x07")
            break
        except (AssertionError, ConnectionError):
            if time.monotonic() > deadline:
                raise
    assert baud == before, "the baud rate is %r, not %r as before the client" % (baud, before)
    assert dtr == dtr_before, "DTR is %r, not %r as before the client" % (dtr, dtr_before)
    # Through the loopback plug DTR is DSR and DCD: the line itself is back,
    # not only the server's idea of it. The converter reports the change on
    # its status pipe a moment after the server restored DTR, and a client
    # quick to reconnect can ask before then.
    seen = []
    wait_until(lambda: seen.append(after.answer(NOTIFY_MODEMSTATE)[0] & 0xF0) or seen[-1] == lines_before,
               "the input lines %#x as before the client" % lines_before)
    after.close()
    with open_pyserial(serve) as port:
        echo(port, bytes(range(256)))


def malformed_telnet_leaves_the_server_serving(serve):
    rng = random.Random(2217)
    for _ in range(5):
        client = TelnetClient(serve.port, take_option=False)
        junk = bytes(rng.choice([IAC, SB, SE, DO, WILL, COM_PORT_OPTION, rng.randrange(256)]) for _ in range(20000))
        oversized = bytes([IAC, SB, COM_PORT_OPTION, 0]) + b"s" * 100000 + bytes([IAC, SE])
        try:
            client.send(junk + oversized)
        except ConnectionError:
            pass
        client.close()
    with open_pyserial(serve) as port:
        echo(port, bytes(range(256)))


def a_tcp_line_carries_the_converters_bytes_and_shows_on_its_input_lines(serve):
    with open_pyserial(serve) as port:
        assert not port.cd, "DCD on before anyone is on the line"
        line = socket.create_connection(("127.0.0.1", serve.line_port), timeout=BOUND_SECONDS)
        wait_until(lambda: port.cts and port.dsr and port.cd, "CTS, DSR and DCD on with the line up")
        port.write(b"to the line")
        got = b""
        while len(got) < 11:
            chunk = line.recv(64)
            assert chunk, "the line closed"
            got += chunk
        assert got == b"to the line", got
        line.sendall(b"from the line")
        assert port.read(13) == b"from the line"
        line.close()
        wait_until(lambda: not port.cd, "DCD off once the line is down")


def the_bus_capture_is_written_as_the_run_goes(serve):
    with open_pyserial(serve) as port:
        echo(port, bytes(range(256)))
        # A pcap header is 24 bytes; records follow while vcomsim still runs.
        wait_until(lambda: os.path.getsize(serve.capture) > 24 + 1000, "bus records in the capture file")


def the_trace_reaches_its_file_line_by_line_as_the_run_goes(serve):
    def echo_traced():
        with open(serve.trace) as trace:
            text = trace.read()
        return text.endswith("\n") and re.search(r"complete .* ep 0x82 in len [1-9]", text) is not None

    with open_pyserial(serve) as port:
        echo(port, bytes(range(256)))
        # The echo's receive transfers, in whole lines, while vcomsim still runs.
        wait_until(echo_traced, "the echo's receive transfer in the trace file")


# Cases whose converter has another far end than the loopback plug.
FAR_ENDS = {"a_tcp_line_carries_the_converters_bytes_and_shows_on_its_input_lines": {"farEnd": {"tcp": {"listen": 0}}}}

CASES = {case.__name__: case for case in [
    the_bus_capture_is_written_as_the_run_goes,
    the_trace_reaches_its_file_line_by_line_as_the_run_goes,
    a_tcp_line_carries_the_converters_bytes_and_shows_on_its_input_lines,
    every_setting_is_answered_with_the_value_in_force,
    all_byte_values_echo_through_the_loopback_plug_at_several_speeds,
    rts_and_dtr_come_back_as_cts_and_dsr_notifications,
    break_and_purge_go_through_pyserial,
    a_second_client_is_told_the_port_is_in_use_and_the_first_goes_on,
    a_client_that_vanishes_mid_transfer_leaves_the_port_as_it_was,
    malformed_telnet_leaves_the_server_serving,
]}


def main():
    vcomsim, name = sys.argv[1], sys.argv[2]
    serve = VcomsimServe(vcomsim, FAR_ENDS.get(name), capture=name == "the_bus_capture_is_written_as_the_run_goes")
    try:
        CASES[name](serve)
    except BaseException:
        serve.process.kill()
        serve.process.communicate()
        raise
    serve.stop()
    print("ok: " + name)


if __name__ == "__main__":
    main()
