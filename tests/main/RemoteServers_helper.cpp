// The remote-file tests' servers (nginx, the S3 stub), compiled into this
// test executable for the runs that read URLs.
#include "readdata/s3file/RemoteServers_helper.cpp"
