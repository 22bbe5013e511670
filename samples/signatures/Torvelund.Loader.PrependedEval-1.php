<?php eval(gzinflate('')); /* Synthetic sample for the torvelund test suite: an eval planted before a clean file. It does nothing. */ ?><?php
// The site's own code starts here.
echo 'clean page';
