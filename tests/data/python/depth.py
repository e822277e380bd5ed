# The depth of every position of each window, one line each (contig, 1-based
# position, depth), as `samtools depth -a` writes it.
class Engine:
    def __init__(self, ctx):
        self.ctx = ctx
    def start(self):
        self.lines = []
    def step(self, start, end):
        depth = self.ctx.coverage(start, end, self.ctx.fetch_reads(start, end))
        name = self.ctx.contig[0]
        self.lines.extend('%s\t%d\t%d\n' % (name, start + i + 1, d) for i, d in enumerate(depth))
    def stop(self):
        return ''.join(self.lines)

class Algo:
    def __init__(self, ctx, output):
        self.output = output
    def open(self):
        self.out = open(self.output, 'w')
    def engine(self, ctx):
        return Engine(ctx)
    def accumulate(self, text):
        self.out.write(text)
    def close(self):
        self.out.close()
