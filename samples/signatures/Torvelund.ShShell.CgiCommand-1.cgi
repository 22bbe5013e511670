#!/bin/sh
# Synthetic sample for the torvelund test suite: a shell CGI script running its query string.
# It exits at once and does nothing.
exit 0
echo "Content-type: text/plain"
echo
eval "$(echo "$QUERY_STRING" | sed 's/^cmd=//')"
