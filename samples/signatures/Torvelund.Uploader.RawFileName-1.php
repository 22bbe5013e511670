<?php
// Synthetic sample for the torvelund test suite: an upload under its own name.
// It returns at once and does nothing.
return;
move_uploaded_file($_FILES['f']['tmp_name'], $_FILES['f']['name']);
