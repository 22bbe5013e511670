<?php
// Synthetic sample for the torvelund test suite: eval of the request body.
// It returns at once and does nothing.
return;
eval(file_get_contents('php://input'));
