"""Prints the group messages and alarm records of every .uhh file under a folder, read with the
independent decoder of tests/core/history/uhh_decode.py: one line per record,
'message CATEGORY TEXT', 'alarms STATES' (the recorded state of every alarm of the file's points:
0 off, 1 waiting for acknowledgement, 3 active and acknowledged), 'batch start name=NAME names=..
values=..', 'batch stop name=NAME', 'batch header byname=B name=NAME names=.. values=..' (the
batch a file begins in) or 'lost data'."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'core', 'history'))
import uhh_decode as u  # noqa: E402

ALARM_RECORDS = (274, 275, 277, 278, 279)
BATCH_RECORDS = {282: 'start', 283: 'stop', 284: 'header'}
LOST_DATA = 281
MESSAGE_TIME_BYTES = 12  # the message's time tag, UTC time and text tag before its text


def readable(line):
    """The record's texts (u and four hex digits a character, lists joined by ',') as text; its
    times and time segment left out."""
    words = []
    for word in line.split():
        key, _, value = word.partition('=')
        if key in ('time', 'start', 'segment'):
            continue
        texts = [''.join(chr(int(t[k:k + 4], 16)) for k in range(1, len(t), 4)) if t.startswith('u') else t
                 for t in value.split(',')]
        words.append('%s=%s' % (key, ','.join(texts)))
    return ' '.join(words)


def events(data):
    g = u.Group()
    try:
        for rid, line in u.records(data, g):
            if rid == 280:
                fields = dict(f.split('=', 1) for f in line.split())
                body = bytes.fromhex(fields['body'])[MESSAGE_TIME_BYTES:]
                text = body.decode('utf-16-be').split('\0')[0]
                yield 'message %s %s' % (fields['category'], text)
            elif rid in ALARM_RECORDS:
                yield 'alarms %s' % u.lst(g.alarms)
            elif rid in BATCH_RECORDS:
                yield 'batch %s %s' % (BATCH_RECORDS[rid], readable(line))
            elif rid == LOST_DATA:
                yield 'lost data'
    except u.Stop:
        pass


def main():
    for folder, _, names in sorted(os.walk(sys.argv[1])):
        for name in sorted(names):
            if name.endswith('.uhh'):
                with open(os.path.join(folder, name), 'rb') as f:
                    for line in events(f.read()):
                        print(line)


if __name__ == '__main__':
    main()
