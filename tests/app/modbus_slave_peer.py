#!/usr/bin/python3
"""A pymodbus TCP slave for the instrument's Modbus master, on loopback.

  modbus_slave_peer.py serve ADDRESS            holding register 10 = 1234, 122 = this family's type
                                                code; prints its port, serves until killed
  modbus_slave_peer.py read ADDRESS PORT REG N  prints N holding registers, space-separated"""

import asyncio
import sys

from pymodbus.client import ModbusTcpClient
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server.async_io import ModbusTcpServer

TYPE_CODE = 1  # what an instrument of this family answers in its own register 122


async def serve(address):
    holding = [0] * 200
    holding[10] = 1234
    holding[122] = TYPE_CODE
    store = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, holding), zero_mode=True)
    server = ModbusTcpServer(ModbusServerContext(slaves=store, single=True), address=(address, 0),
                             allow_reuse_address=True)
    task = asyncio.ensure_future(server.serve_forever())
    await server.serving
    print(server.server.sockets[0].getsockname()[1], flush=True)
    await task


def read(address, port, first, count):
    client = ModbusTcpClient(address, port=port)
    client.connect()
    r = client.read_holding_registers(first, count, slave=1)
    client.close()
    if r.isError():
        print(r)
        return 1
    print(" ".join(str(v) for v in r.registers))
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "serve":
        asyncio.run(serve(sys.argv[2]))
    elif len(sys.argv) == 6 and sys.argv[1] == "read":
        sys.exit(read(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])))
    else:
        print(__doc__)
        sys.exit(2)
