<?php
// Synthetic sample for the torvelund test suite: an executable program carried encoded, to be dropped.
// It returns at once and does nothing.
return;
$sample_blob = 'f0VMRgIBAQAAAAAAAAAAAAIAPgBzeW50aGV0aWMgc2FtcGxlLCBub3QgYSBwcm9ncmFtAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA';
