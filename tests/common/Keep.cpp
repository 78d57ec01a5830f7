// Keeps the test support library non-empty before other sources exist.
