<?php
// Synthetic sample for the torvelund test suite: a command runner that tries one function after another.
// It returns at once and does nothing.
return;
function sample_cmd($c) {
    if (function_exists('shell_exec')) { return shell_exec($c); }
    if (function_exists('exec')) { exec($c, $o); return implode("\n", $o); }
    if (is_callable('popen')) { $h = popen($c, 'r'); $r = fread($h, 4096); pclose($h); return $r; }
    return '';
}
