# The process tree of a container as its end reads it: every descendant, zombies apart.
import os
import unittest

from velk_runner import containers


class Tree(unittest.TestCase):
    TABLE = {10: (b"S", 1), 11: (b"S", 10), 12: (b"Z", 10), 13: (b"R", 11), 14: (b"S", 13), 20: (b"S", 1), 21: (b"S", 20)}

    def test_below_takes_every_descendant_and_nothing_beside(self):
        self.assertEqual(sorted(containers.below(self.TABLE, 10)), [11, 12, 13, 14])
        self.assertEqual(containers.below(self.TABLE, 14), [])

    def test_live_below_leaves_out_zombies(self):
        self.assertEqual(sorted(containers.live_below(self.TABLE, 10)), [11, 13, 14])

    def test_the_process_table_holds_this_process_and_its_parent(self):
        table = containers.process_table()
        self.assertEqual(table[os.getpid()][1], os.getppid())


if __name__ == "__main__":
    unittest.main()
