<?php
// Synthetic sample for the torvelund test suite: eval of a decoded request field.
// It returns at once and does nothing.
return;
eval(base64_decode($_POST['p']));
