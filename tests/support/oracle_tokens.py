"""The input and output of the numpy/scipy oracles of the tests: cases arrive
as one stream of whitespace-separated tokens, answers leave as lines of
numbers printed with repr, so that they read back exactly."""
import numpy as np


def out(values):
    print(" ".join(repr(float(v)) for v in np.ravel(values)))


class Tokens:
    def __init__(self, path):
        self.tokens = open(path).read().split()
        self.pos = 0

    def more(self):
        return self.pos < len(self.tokens)

    def take(self, count=None):
        """The next token as text, or with a count the next `count` tokens as
        a numpy array of floats."""
        if count is None:
            self.pos += 1
            return self.tokens[self.pos - 1]
        values = np.array([float(t) for t in self.tokens[self.pos:self.pos + count]])
        self.pos += count
        return values
