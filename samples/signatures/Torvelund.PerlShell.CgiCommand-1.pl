#!/usr/bin/perl
# Synthetic sample for the torvelund test suite: a CGI command page. It exits at once.
exit 0;
__END__
use CGI qw(param);
my $c = param('cmd');
system($c);
