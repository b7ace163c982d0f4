"""Prints the samples of every .uhh file under a folder, read with the independent decoder of
tests/core/history/uhh_decode.py: per file a line 'file PATH SEQUENCE STOP POINTS HEADER' (HEADER:
the header block's records as dumped), a line 'start TIME' with the file's start (the clock time
its header gives, in ticks), then a line 'reference TIME V1 S1 V2 S2 ...' for the file's
first reference record, then one line 'sample TIME V1 S1 V2 S2 ...' per sample, TIME the sample's
clock time in ticks. The reference's TIME is that of the virtual sample it stands for (its time less
the time since the last sample, one interval before the file's first sample): a file that a
configuration change began holds there the values at its start, which need not be its first
sample's."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'core', 'history'))
import uhh_decode as u  # noqa: E402


def read(data):
    g = u.Group()
    seq, header, samples, reason, start = '-', [], [], 'end', 0.0

    def values():
        return ' '.join('%s %d' % (u.num(g.value(v)), g.statuses[v]) for v in range(len(g.refs())))

    try:
        for rid, line in u.records(data, g):
            if rid == 256:
                seq = line.split('seq=')[1].split()[0]
                start = float(line.split('start=')[1].split()[0])
                samples.append('start %.17g' % start)
            elif 258 <= rid <= 263:
                header.append('%d%s' % (rid, line))
            elif rid == 274 and not any(x.startswith('reference') for x in samples):
                samples.append('reference %.17g %s' % (start + g.last, values()))
            elif rid == 508:
                samples.append('sample %.17g %s' % (start + g.last, values()))
    except u.Stop as stop:
        reason = stop.reason
    return seq, reason, len(g.points), header, samples


def main():
    for folder, _, names in sorted(os.walk(sys.argv[1])):
        for name in sorted(names):
            path = os.path.join(folder, name)
            with open(path, 'rb') as f:
                seq, reason, points, header, samples = read(f.read())
            print('file %s %s %s %d %s' % (path, seq, reason, points, '|'.join(header).replace(' ', '_')))
            for s in samples:
                print(s)


if __name__ == '__main__':
    main()
