# help2man fills the lines under "Examples:" into one paragraph; each
# example is one command line, so that section is set without filling.
/^\.SH EXAMPLES/ { print; inex = 1; print ".PP"; print ".nf"; print ".RS"; next }
inex && /^\.(SH|SS)/ { print ".RE"; print ".fi"; inex = 0 }
inex && /^\.(IP|PP|TP|br)$/ { next }
{ print }
END { if (inex) { print ".RE"; print ".fi" } }
