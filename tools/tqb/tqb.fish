# fish completion for tqb. The candidates come from the tqb being completed
# (tqb help --complete): each line is VALUE<TAB>what it is, as fish shows
# them, and ":files" asks for file names.
function __tqb_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    for line in ($tokens[1] help --complete -- $tokens[2..-1] $current 2>/dev/null)
        if test "$line" = ":files"
            __fish_complete_path $current
        else
            echo $line
        end
    end
end
complete -c tqb -f -a '(__tqb_complete)'
