<?php
// Synthetic sample for the torvelund test suite: copy of an upload under its own name.
// It returns at once and does nothing.
return;
copy($_FILES['u']['tmp_name'], './' . $_FILES['u']['name']);
