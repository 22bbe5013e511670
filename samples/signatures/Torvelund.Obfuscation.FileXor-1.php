<?php
// Synthetic sample for the torvelund test suite: an encoder's file reader.
// It returns at once and does nothing.
return;
$_F=__FILE__;$_X='';
