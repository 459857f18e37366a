# The channel's requests as the runner reads them: the block of variables beside a script.
import unittest

from velk_runner import protocol


class Variables(unittest.TestCase):
    def test_a_block_gives_its_names_and_values(self):
        self.assertEqual(protocol.parse_variables(b""), {})
        self.assertEqual(protocol.parse_variables(b"TOKEN\0a b=c\0_X1\0\0"), {"TOKEN": "a b=c", "_X1": ""})

    def test_a_malformed_block_is_refused(self):
        for block in (b"TOKEN\0value", b"TOKEN\0", b"\0value\0", b"1X\0v\0", b"A-B\0v\0", b"A B\0v\0", b"A\0v\0B\0"):
            with self.subTest(block=block):
                self.assertIsNone(protocol.parse_variables(block))

    def test_a_request_head_carries_the_block_length_only_with_a_block(self):
        self.assertEqual(protocol.request_head(7, "velk", 30.0, b"echo\n", b""), b"REQ 7 velk 30.0 5\n")
        self.assertEqual(protocol.request_head(7, "velk", 0.5, b"echo\n", b"A\0b\0"), b"REQ 7 velk 0.5 5 4\n")


if __name__ == "__main__":
    unittest.main()
