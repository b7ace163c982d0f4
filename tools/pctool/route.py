"""The unit id under which the instrument answers as itself. Under Unit ID Enable "Strict" and
"Loose" that is 255 (any unit under "Loose"); under "Instrument" only its Address: 255, and every
other unit, goes to the serial port, as a gateway's request out on the RS-485 line or refused with
exception 4. So the tool asks no unit but the one it takes for the instrument: the one given, else
the one the instrument last answered to (units.py), else 255. A tool that changes either setting
addresses the instrument by the unit the change leaves it answering to."""

from . import link, units

UNIT_ID_ENABLE = 0xEA000303
ADDRESS = 0xEA000301
INSTRUMENT = 2  # Unit ID Enable "Instrument"
GATEWAY_REFUSAL = 4


def unit_for(enable, address):
    return address if enable == INSTRUMENT else link.UNIT


def why(code):
    return "no answer" if code is None else f"exception {code}"


def answered(word, code, unit, given):
    """Whether the instrument answered as unit: the serial port refuses with exception 4 (a locked-down
    instrument refuses with 3), and under "Instrument" another unit's Address is a serial slave's."""
    if word is None:
        return code is not None and code != GATEWAY_REFUSAL
    return given or unit == link.UNIT or word == unit


def address(instrument, unit=None):
    """Addresses the instrument by unit, or without one by the unit it answered to last, else 255,
    asking it for the Address as the connection's first request. A unit remembered that no longer
    answers as the instrument is forgotten, and 255 asked on a new connection."""
    remembered = units.recalled(instrument.host, instrument.port) if unit is None else None
    asking = unit if unit is not None else remembered if remembered is not None else link.UNIT
    word, code = instrument.first_answer(asking, ADDRESS)
    if answered(word, code, asking, unit is not None):
        readdress(instrument, asking)
        return
    if remembered is not None and remembered != link.UNIT:
        instrument.reconnect()
        word, code = instrument.first_answer(link.UNIT, ADDRESS)
        if answered(word, code, link.UNIT, False):
            readdress(instrument, link.UNIT)
            return
    if unit is not None:
        raise RuntimeError(f"the instrument does not answer as unit {unit} ({why(code)}): give its Address with "
                           "--unit, or leave --unit out")
    raise RuntimeError(f'the instrument does not answer as unit 255 ({why(code)}): under Unit ID Enable '
                       '"Instrument" it answers only as its Address, which give with --unit (the tool asks no '
                       "other unit: those go to the serial port, and out on the RS-485 line when it is a gateway)")


def readdress(instrument, unit):
    """Addresses the instrument by unit from now on, and in the next commands."""
    instrument.unit = unit
    units.remember(instrument.host, instrument.port, unit)


def unit_after_write(instrument, cisp, words):
    """The unit the instrument answers to once words are written to cisp (read before the write,
    through the route that works now); None when the write leaves the route as it is."""
    if cisp == UNIT_ID_ENABLE:
        return unit_for(words[0], instrument.call(104, link.head_of(ADDRESS), count=1)[0])
    if cisp == ADDRESS:
        return unit_for(instrument.call(104, link.head_of(UNIT_ID_ENABLE), count=1)[0], words[0])
    return None
