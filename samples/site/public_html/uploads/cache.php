<?php
// torvelund-sample-marker: this file stands in for an injected web shell.
echo 'sample';
