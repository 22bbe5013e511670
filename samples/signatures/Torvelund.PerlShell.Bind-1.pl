#!/usr/bin/perl
# Synthetic sample for the torvelund test suite: a bind shell variable. It exits at once.
exit 0;
__END__
my $shell = '/bin/sh -i';
