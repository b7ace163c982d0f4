#!/usr/bin/python3
"""A pymodbus master against the slave under test: python3 pymodbus_master.py PORT.

Expects the test's set-up: the fixture's Float (register 4200) holds 12.34 with two decimals,
nobody is logged in on the connection. Exits 0 when every answer is as expected."""

import sys

from pymodbus.client import ModbusTcpClient

UNIT = 255


def call(fn, *args):
    try:
        return fn(*args, slave=UNIT)
    except TypeError:  # older releases name the unit differently
        return fn(*args, unit=UNIT)


def main(port):
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
    if not client.connect():
        print("cannot connect")
        return 1
    failures = []
    rr = call(client.read_holding_registers, 4200, 1)
    if rr.isError() or rr.registers != [1234]:
        failures.append(f"read 4200: {rr}")
    rr = call(client.read_input_registers, 122, 1)
    if rr.isError() or rr.registers != [1]:
        failures.append(f"read 122: {rr}")
    rr = call(client.write_register, 4210, 3)  # a parameter whose class asks for a right
    if not rr.isError() or getattr(rr, "exception_code", None) != 1:
        failures.append(f"write without login: {rr}")
    rr = call(client.write_register, 107, 3)
    if not rr.isError() or getattr(rr, "exception_code", None) != 1:
        failures.append(f"write to an identity register: {rr}")
    rr = call(client.read_holding_registers, 24577, 1)
    if not rr.isError() or getattr(rr, "exception_code", None) != 2:
        failures.append(f"read from inside a text: {rr}")
    client.close()
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1])))
