#pragma once
// Recognising CRAM files by their file definition.

// True when `path` can be opened and its first 26 bytes (the CRAM file
// definition) arrive and start with "CRAM"; false otherwise.
bool isCramFile(const char* path);
