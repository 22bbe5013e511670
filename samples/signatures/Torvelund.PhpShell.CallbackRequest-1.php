<?php
// Synthetic sample for the torvelund test suite: a callback named by the request.
// It returns at once and does nothing.
return;
call_user_func($_REQUEST['f'], $_REQUEST['a']);
