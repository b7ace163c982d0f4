"""The unit id under which the instrument answers as itself. Under Unit ID Enable "Strict" and
"Loose" that is 255 (any unit under "Loose"); under "Instrument" only its Address: 255, and every
other unit, goes to the serial port, as a gateway's request or refused with exception 4. A tool that
changes either setting addresses the instrument by the unit the change leaves it answering to."""

import time

from . import link

UNIT_ID_ENABLE = 0xEA000303
ADDRESS = 0xEA000301
INSTRUMENT = 2  # Unit ID Enable "Instrument"
GATEWAY_REFUSAL = 4
# A refusal slower than this came from the serial line, not from the instrument itself: asking
# further units would be asking the serial slaves.
PROMPT_SECONDS = 0.5


def unit_for(enable, address):
    return address if enable == INSTRUMENT else link.UNIT


def asked(instrument, unit, cisp):
    """The parameter's first word asked of unit (function 104): (word or None, exception code or None)."""
    r = instrument.client.execute(link.request(104, link.head_of(cisp), count=1, unit=unit))
    if r.isError():
        return None, getattr(r, "exception_code", None)
    return (r.registers[0] if r.registers else None), None


def address(instrument, unit=None):
    """Addresses the instrument by unit, or, without one, by a unit it answers to: 255, or when 255
    is refused, its Address, found by asking each unit for the Address (only the instrument answers
    its own number)."""
    if unit is not None:
        instrument.unit = unit
        return
    word, code = asked(instrument, link.UNIT, ADDRESS)
    if word is not None or code != GATEWAY_REFUSAL:
        instrument.unit = link.UNIT
        return
    for candidate in range(1, link.UNIT):
        begun = time.monotonic()
        word, _ = asked(instrument, candidate, ADDRESS)
        if word == candidate:
            instrument.unit = candidate
            return
        if time.monotonic() - begun > PROMPT_SECONDS:
            break
    raise RuntimeError('the instrument refuses unit 255 (its Unit ID Enable is "Instrument") and its Address '
                       "was not found: give the Address with --unit")


def unit_after_write(instrument, cisp, words):
    """The unit the instrument answers to once words are written to cisp (read before the write,
    through the route that works now); None when the write leaves the route as it is."""
    if cisp == UNIT_ID_ENABLE:
        return unit_for(words[0], instrument.call(104, link.head_of(ADDRESS), count=1)[0])
    if cisp == ADDRESS:
        return unit_for(instrument.call(104, link.head_of(UNIT_ID_ENABLE), count=1)[0], words[0])
    return None
