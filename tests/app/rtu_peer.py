#!/usr/bin/python3
"""Modbus RTU peers of the instrument's serial port (Debian's python3-pymodbus and pyserial), for
the end-to-end tests.

  rtu_peer.py read TTY ADDRESS FIRST COUNT   function-3 registers over RTU, space-separated
  rtu_peer.py raw TTY HEX                    writes the bytes, prints what comes back within a second
  rtu_peer.py serve TTY UNIT                 an RTU server: holding registers 0-9 hold 100-109
  rtu_peer.py tcp PORT UNIT FIRST COUNT      function-3 registers over Modbus/TCP from 127.0.0.2

Exit code 0 with the values, 1 with "exception N" or "no answer", 2 on a usage error."""

import sys

import serial
from pymodbus.client import ModbusSerialClient, ModbusTcpClient

BAUD = 38400


def show(r):
    if r is None or not hasattr(r, "isError"):
        print("no answer")
        return 1
    if r.isError():
        code = getattr(r, "exception_code", None)
        print(f"exception {code}" if code is not None else "no answer")
        return 1
    print(" ".join(str(v) for v in r.registers))
    return 0


def read(tty, address, first, count):
    client = ModbusSerialClient(port=tty, baudrate=BAUD, timeout=1, retries=0)
    if not client.connect():
        print("cannot open " + tty)
        return 1
    try:
        return show(client.read_holding_registers(first, count, slave=address))
    except Exception:  # pymodbus reports a silent slave by raising on some paths
        print("no answer")
        return 1
    finally:
        client.close()


def raw(tty, hex_bytes):
    with serial.Serial(tty, BAUD, timeout=1) as port:
        port.reset_input_buffer()
        port.write(bytes.fromhex(hex_bytes))
        answer = port.read(256)
    print(answer.hex() if answer else "none")
    return 0


def serve(tty, unit):
    from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
    from pymodbus.framer.rtu_framer import ModbusRtuFramer
    from pymodbus.server import StartSerialServer

    block = ModbusSequentialDataBlock(0, [100 + i for i in range(10)])
    slave = ModbusSlaveContext(hr=block, zero_mode=True)
    context = ModbusServerContext(slaves={unit: slave}, single=False)
    print("serving", flush=True)
    StartSerialServer(context=context, framer=ModbusRtuFramer, port=tty, baudrate=BAUD, timeout=0.005)
    return 0


def tcp(port, unit, first, count):
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=5, retries=0, source_address=("127.0.0.2", 0))
    if not client.connect():
        print("cannot connect")
        return 1
    try:
        return show(client.read_holding_registers(first, count, slave=unit))
    finally:
        client.close()


def main():
    args = sys.argv[1:]
    try:
        if len(args) == 5 and args[0] == "read":
            return read(args[1], int(args[2]), int(args[3]), int(args[4]))
        if len(args) == 3 and args[0] == "raw":
            return raw(args[1], args[2])
        if len(args) == 3 and args[0] == "serve":
            return serve(args[1], int(args[2]))
        if len(args) == 5 and args[0] == "tcp":
            return tcp(int(args[1]), int(args[2]), int(args[3]), int(args[4]))
    except ValueError:
        pass
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
