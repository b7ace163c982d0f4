"""What a PC tool on the network does with the instrument over Modbus/TCP: the connection and its
login (link), the security text (security) and the parameters named by the parameter reference's
anchors (parameters). tools/instrument.py is the command line over it; the test kit's master uses
the same pieces."""
