<?php
// Synthetic sample for the torvelund test suite: eval of a request field.
// It returns at once and does nothing.
return;
@eval($_POST['code']);
