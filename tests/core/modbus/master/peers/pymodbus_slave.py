#!/usr/bin/python3
"""A pymodbus TCP server for the master's peer tests: python3 pymodbus_slave.py ADDRESS.

Serves the layout of peer_layout.h (unit any), answers exception 4 for holding register 900 and
exception 2 past the maps. Prints its port once listening, then serves until killed."""

import asyncio
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

FAILING_REGISTER = 900


class Holding(ModbusSequentialDataBlock):
    """Holding registers whose register 900 cannot be read (the server answers slave failure)."""

    def getValues(self, address, count=1):  # pylint: disable=invalid-name
        if address <= FAILING_REGISTER < address + count:
            raise IOError("register 900 fails")
        return super().getValues(address, count)


def layout():
    holding = [0] * 1000
    for register, value in {10: 0x4148, 11: 0x0000, 12: 0x0000, 13: 0x4148, 20: 0xFF85, 22: 0xFFFE, 23: 0x1DC0,
                            24: 0x1DC0, 25: 0xFFFE, 26: 0x0001, 27: 0xE240, 30: 0xAB12, 40: 0x0020}.items():
        holding[register] = value
    coils = [0] * 16
    coils[3] = 1
    inputs = [0] * 16
    inputs[2] = 1
    input_registers = [0] * 16
    input_registers[5] = 777
    store = ModbusSlaveContext(
        di=ModbusSequentialDataBlock(0, inputs),
        co=ModbusSequentialDataBlock(0, coils),
        hr=Holding(0, holding),
        ir=ModbusSequentialDataBlock(0, input_registers),
        zero_mode=True,
    )
    return ModbusServerContext(slaves=store, single=True)


async def main(address):
    server = ModbusTcpServer(layout(), address=(address, 0), allow_reuse_address=True)
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    print(server.server.sockets[0].getsockname()[1], flush=True)
    await task


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
